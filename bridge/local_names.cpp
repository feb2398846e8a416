/*
 * Picks the local name for a remote stream and settles which owner may feed it. local_name_for
 * builds the name from the naming options and the remote name's last part, and refuses one the
 * library would cut. A registry's claim then records such a name for its owner, or falls back to a
 * variant carrying the owner_tag; release frees the entry. Both work on the owners_ map under
 * mutex_, so feeds on different threads can share one registry.
 */
#include "local_names.h"

#include <algorithm>
#include <cstdio>

#include "uadmmf.h"

namespace quorvel::bridge {

namespace {

constexpr size_t LONGEST_BASE_NAME = 200;

// Shown in a line of English: printable ASCII as it is, the rest escaped.
std::string printable(std::string_view text) {
    std::string shown;
    for (const char c : text.substr(0, 120)) {
        if (c >= 0x20 && c < 0x7f) {
            shown += c;
        } else {
            // Holds a backslash, an x, two hex digits and the final null. Without the unsigned
            // cast a negative char would be sign-extended and print as more than two digits.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
            shown += escaped;
        }
    }
    if (text.size() > 120) shown += "...";
    return shown;
}

}  // namespace

bool safe_base_name(std::string_view name) {
    if (name.empty() || name.size() > LONGEST_BASE_NAME || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

std::optional<std::string> local_name_for(const local_naming& naming, std::string_view remote_name, std::string& why) {
    std::string local;
    if (!naming.as.empty()) {
        local = naming.as;
    } else {
        // A name ending in a separator leaves an empty base, which safe_base_name refuses.
        const size_t slash = remote_name.find_last_of("/\\");
        const std::string_view base = slash == std::string_view::npos ? remote_name : remote_name.substr(slash + 1);
        if (!safe_base_name(base)) {
            why = "refusing the remote stream \"" + printable(remote_name) +
                  "\": its name has no safe base name (letters, digits, '.', '_', '-'); take it with --stream NAME "
                  "--as LOCALNAME";
            return std::nullopt;
        }
        // With base cam, prefix /data/x- gives /data/x-cam, while prefix x- gives /tmp/x-cam in
        // the default directory.
        if (naming.prefix.find('/') != std::string::npos)
            local = naming.prefix + std::string(base);
        else
            local = naming.directory + "/" + naming.prefix + std::string(base);
    }
    // The library cuts longer names, and with them the backing file's ".#".
    if (TUSEMMAPRINGBUF::backing_file_of(TUSEMMAPRINGBUF::stream_name(local.c_str())) != local + ".#") {
        why = "refusing the remote stream \"" + printable(remote_name) + "\": the local name " + printable(local) +
              " is too long for a stream";
        return std::nullopt;
    }
    return local;
}

namespace {

bool fits_a_stream(const std::string& local) {
    return TUSEMMAPRINGBUF::backing_file_of(TUSEMMAPRINGBUF::stream_name(local.c_str())) == local + ".#";
}

}  // namespace

std::string owner_tag(std::string_view owner) {
    // FNV-1a: the same tag for the same owner on every machine and in every run.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : owner) {
        // Whether plain char is signed varies by platform; the cast keeps bytes from 0x80 up
        // hashing alike.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    char tag[17];
    std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(hash));
    return std::string(tag, 12);
}

std::optional<std::string> local_name_registry::claim(const std::string& wanted, std::string_view base,
                                                      const std::string& owner) {
    std::lock_guard lock(mutex_);
    // emplace leaves an existing entry alone, so a repeated claim by the holder succeeds and
    // another owner's fails.
    const auto take = [&](const std::string& name) {
        const auto [at, fresh] = owners_.emplace(name, owner);
        return fresh || at->second == owner;
    };
    if (take(wanted)) return wanted;
    const size_t slash = wanted.rfind('/');
    const size_t file = slash == std::string::npos ? 0 : slash + 1;
    const std::string_view file_name = std::string_view(wanted).substr(file);
    // For /tmp/x-cam and base cam this is 7, giving /tmp/x-, the tag, then .cam.
    const size_t before_base = !base.empty() && file_name.ends_with(base) ? wanted.size() - base.size() : file;
    const std::string tagged = wanted.substr(0, before_base) + owner_tag(owner) + "." + wanted.substr(before_base);
    // The fit is tested first, so an unusable name is never recorded.
    if (!fits_a_stream(tagged) || !take(tagged)) return std::nullopt;
    return tagged;
}

void local_name_registry::release(const std::string& local, const std::string& owner) {
    std::lock_guard lock(mutex_);
    const auto at = owners_.find(local);
    // Only the holder's own entry goes; LOCAL must be the name claim returned, tag included.
    if (at != owners_.end() && at->second == owner) owners_.erase(at);
}

}  // namespace quorvel::bridge
