/*
 * Makes, stores and loads the CURVE key pairs that secure the bridge. Writing goes through
 * write_file, which creates a file afresh or fails, and reading goes through key_in, which takes
 * one checked line of text from an open descriptor. The secret half is loaded only from a regular
 * file closed to group and others, and its public half is computed again from it. Failures are
 * thrown as bridge_error, after the descriptor is closed and half-made files are unlinked.
 */
#include "curve_keys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <zmq.h>

#include "bridge_error.h"

namespace quorvel::bridge {

namespace {

constexpr size_t Z85_KEY_CHARS = 40;
constexpr const char* SECRET_FILE = "quorvel.key";
constexpr const char* PUBLIC_FILE = "quorvel.pub";

// Checks length and alphabet only; whether the text works as a secret key is left to ZeroMQ in
// read_secret_key.
bool z85_key(const std::string& text) {
    static constexpr std::string_view ALPHABET =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
    return text.size() == Z85_KEY_CHARS &&
           std::all_of(text.begin(), text.end(), [](char c) { return ALPHABET.find(c) != std::string_view::npos; });
}

// Reads errno, so call it before anything else that may change it.
std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// The key a key file holds: one line of Z85 text. A key file is small:
// anything larger is no key file.
std::string key_in(int fd, const std::string& path) {
    // Room for the key and its line end: a 41-byte file gives 40 characters once the newline is
    // stripped, while 128 bytes of plain text fail the length check.
    char text[128];
    const ssize_t got = ::read(fd, text, sizeof text);
    if (got < 0) throw bridge_error(system_error("cannot read " + path));
    std::string key(text, static_cast<size_t>(got));
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r' || key.back() == ' ')) key.pop_back();
    if (!z85_key(key))
        throw bridge_error(path + " holds no key (one line of 40 Z85 characters, as quorvel keygen writes)");
    return key;
}

void write_file(const std::string& path, const std::string& text, mode_t mode) {
    // O_EXCL makes an existing file an error instead of truncating it, so a key is not overwritten
    // even if it appeared after write_key_pair looked.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) throw bridge_error(system_error("cannot create " + path));
    // The mode asked for, whatever the umask.
    const bool ok = ::fchmod(fd, mode) == 0 &&
                    ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    // close and unlink may change errno, and the message below needs the value of the failed call.
    const int saved = errno;
    ::close(fd);
    if (!ok) {
        ::unlink(path.c_str());
        errno = saved;
        throw bridge_error(system_error("cannot write " + path));
    }
}

}  // namespace

curve_key_pair new_key_pair() {
    if (zmq_has("curve") == 0) throw bridge_error("this ZeroMQ has no CURVE security");
    // One more than the 40 characters, for the terminating NUL ZeroMQ writes.
    char public_key[Z85_KEY_CHARS + 1];
    char secret_key[Z85_KEY_CHARS + 1];
    if (zmq_curve_keypair(public_key, secret_key) != 0)
        throw bridge_error(std::string("cannot make a key pair: ") + zmq_strerror(zmq_errno()));
    return {public_key, secret_key};
}

std::vector<std::string> write_key_pair(const std::string& dir, const curve_key_pair& keys) {
    // Its parents as mkdir -p makes them; DIR itself for its owner only.
    std::error_code error;
    const std::filesystem::path path(dir);
    if (path.has_parent_path() && !path.parent_path().empty())
        std::filesystem::create_directories(path.parent_path(), error);
    // A directory that already exists is used as it is, its mode unchanged.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw bridge_error(system_error("cannot create " + dir));
    const std::string secret = dir + "/" + SECRET_FILE;
    const std::string pub = dir + "/" + PUBLIC_FILE;
    struct stat st;
    // lstat also sees a dangling symbolic link. Either file alone is enough to refuse, so a new
    // half never joins an old one.
    if (::lstat(secret.c_str(), &st) == 0 || ::lstat(pub.c_str(), &st) == 0)
        throw bridge_error("a key pair is already in " + dir + ": remove " + secret + " and " + pub +
                           " to make another");
    write_file(secret, keys.secret_key + "\n", 0600);
    try {
        // If the public half fails, the secret just written is removed, or the next attempt would
        // be refused because of it.
        write_file(pub, keys.public_key + "\n", 0644);
    } catch (...) {
        ::unlink(secret.c_str());
        throw;
    }
    return {secret, pub};
}

curve_key_pair read_secret_key(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw bridge_error(system_error("cannot open the secret key " + path));
    // Type and mode are taken from the open descriptor, so they belong to the file that is read
    // even if the path is replaced meanwhile. Any group or other bit refuses it: 0640 & 077 leaves
    // 040, 0600 leaves 0.
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw bridge_error(path + " is no key file");
    }
    // As ssh does: a secret others may read is no secret.
    if ((st.st_mode & 077) != 0) {
        ::close(fd);
        throw bridge_error("the secret key " + path + " may be read by others than its owner: chmod 600 it");
    }
    std::string secret;
    try {
        secret = key_in(fd, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    // Derived from the secret, so the .pub file beside it is not needed and cannot disagree.
    char public_key[Z85_KEY_CHARS + 1];
    if (zmq_curve_public(public_key, secret.c_str()) != 0) throw bridge_error(path + " holds no usable secret key");
    return {public_key, secret};
}

std::vector<std::string> read_public_keys(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw bridge_error(system_error("cannot read the public key " + path));
    std::vector<std::string> files;
    if (S_ISDIR(st.st_mode)) {
        DIR* dir = ::opendir(path.c_str());
        if (dir == nullptr) throw bridge_error(system_error("cannot read the directory " + path));
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            // The length test leaves out a file named just ".pub".
            if (name.size() > 4 && name.ends_with(".pub")) files.push_back(path + "/" + name);
        }
        ::closedir(dir);
        // readdir gives no fixed order; sorting makes the order of the keys, and which bad file is
        // reported first, repeatable.
        std::sort(files.begin(), files.end());
        if (files.empty()) throw bridge_error("the directory " + path + " holds no public key (*.pub)");
    } else {
        files.push_back(path);
    }
    std::vector<std::string> keys;
    // One unreadable or malformed file fails the whole call, rather than leaving its key out
    // silently.
    for (const std::string& file : files) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw bridge_error(system_error("cannot read the public key " + file));
        try {
            keys.push_back(key_in(fd, file));
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
    }
    return keys;
}

}  // namespace quorvel::bridge
