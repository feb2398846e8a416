// CURVE keys for securing the bridge: a key pair per machine, its secret
// half in a file only its owner can read, public halves handed to the other
// side. Keys are kept as ZeroMQ's Z85 text (40 characters for 32 bytes).
//
// Files: DIR/quorvel.key holds the secret key, DIR/quorvel.pub the public
// key, each one line of Z85 text. A publisher lets in the subscribers whose
// public keys it is given (files, or directories of *.pub files); a
// subscriber is given the publisher's public key.
#pragma once

#include <string>
#include <vector>

namespace quorvel::bridge {

struct curve_key_pair {
    std::string public_key;  // Z85, 40 characters
    std::string secret_key;  // Z85, 40 characters
};

// A new key pair. Throws bridge_error when ZeroMQ has no CURVE.
curve_key_pair new_key_pair();

// Writes DIR/quorvel.key (mode 0600) and DIR/quorvel.pub (0644), creating
// DIR (0700) when missing; never replaces a key file that exists. Returns
// the two paths written. Throws bridge_error, leaving no half-written pair.
std::vector<std::string> write_key_pair(const std::string& dir, const curve_key_pair& keys);

// The key pair of the secret key file PATH. Throws bridge_error for a file
// that holds no key, or that others than its owner may read.
curve_key_pair read_secret_key(const std::string& path);

// The public key in the file PATH, or of every *.pub file in the directory
// PATH. Throws bridge_error for a file that holds no key, or a directory
// with none.
std::vector<std::string> read_public_keys(const std::string& path);

}  // namespace quorvel::bridge
