// quorvel release: frees reader slots that processes which ended without
// closing their handles left taken.
#include <cstdio>
#include <memory>
#include <optional>

#include "command.h"
#include "stream_argument.h"
#include "uadmmf.h"

namespace quorvel::tool {

namespace {

// Frees reader slots of an existing stream, either one given by number or every dead one, and
// prints what was done. The callback attaches to the ring and hands it to one of two functions.
// Both look at a slot's state first and then ask for the release, and both allow for the state
// changing in between.
struct release_options {
    std::string name;
    // The -1 never reaches release_one: the option group demands SLOT or --dead, and SLOT is
    // checked against the valid range.
    int32_t slot = -1;
    bool dead = false;
    bool force = false;
};

int release_dead(TUSEMMAPRINGBUF& ring) {
    std::string freed;
    for (int32_t n = 0; n < MAX_READERS; ++n) {
        // release_dead can still refuse after the look, when a new reader has taken the slot
        // meanwhile; such a slot is left out of the list.
        if (ring.slots().state_of(n) != slot_state::dead || !ring.slots().release_dead(n)) continue;
        freed += (freed.empty() ? "" : ", ") + std::to_string(n);
    }
    if (freed.empty()) {
        std::printf("%s: no dead slots; nothing freed\n", ring.file_name().c_str());
    } else {
        // A comma in the list means more than one slot: "3" prints as slot, "0, 3" as slots.
        std::printf("%s: freed dead slot%s %s\n", ring.file_name().c_str(),
                    freed.find(',') != std::string::npos ? "s" : "", freed.c_str());
    }
    return EXIT_DONE;
}

int release_one(TUSEMMAPRINGBUF& ring, int32_t n, bool force) {
    const std::string slot = "slot " + std::to_string(n) + " of " + ring.file_name();
    switch (ring.slots().state_of(n)) {
        case slot_state::free: std::printf("%s is free already; nothing to do\n", slot.c_str()); return EXIT_DONE;
        case slot_state::dead:
            // On false the function starts over with a fresh look, so a slot that has become live
            // meets the refusal below instead of being freed as dead.
            if (ring.slots().release_dead(n)) {
                std::printf("freed %s: the process that held it is gone\n", slot.c_str());
                return EXIT_DONE;
            }
            // Reclaimed by a new reader between the look and the release.
            return release_one(ring, n, force);
        case slot_state::live:
            if (!force) throw tool_error(slot + " is held by a live reader; not freed (--force frees it anyway)");
            ring.slots().force_release(n);
            // The holder keeps its liveness lock, and openers pass over a
            // slot whose lock is held.
            std::printf("freed %s although a live reader holds it; no other reader gets it while that one lives\n",
                        slot.c_str());
            return EXIT_DONE;
    }
    // Reached only if state_of gives a value that none of the cases names.
    return EXIT_FAILED;
}

}  // namespace

command add_release(CLI::App& app) {
    auto options = std::make_shared<release_options>();
    CLI::App* sub = app.add_subcommand("release", "Free a reader slot, or every dead one");
    sub->footer(
        "Frees reader slot SLOT, or with --dead every slot left taken by a process that ended without "
        "closing its handle, and says what it did. A slot held by a live reader is refused unless --force "
        "is given.");
    add_stream_name(*sub, options->name);
    // The group makes SLOT and --dead exclude each other and requires one of them, which the
    // choice in the callback relies on.
    CLI::Option_group* which = sub->add_option_group("which slots", "give exactly one of");
    // The check follows MAX_READERS while the help text spells the range out, so the two have to
    // change together.
    CLI::Option* slot =
        which->add_option("SLOT", options->slot, "the slot to free, 0 to 15")->check(CLI::Range(0, MAX_READERS - 1));
    which->add_flag("--dead", options->dead, "free every dead slot");
    which->require_option(1);
    // Since SLOT and --dead exclude each other, needing SLOT also rules out --force with --dead.
    sub->add_flag("--force", options->force, "free SLOT even though a live reader holds it")->needs(slot);
    return {sub, [options] {
                const auto ring = TUSEMMAPRINGBUF::ATTACH(existing_stream(options->name).c_str(), true);
                return options->dead ? release_dead(*ring) : release_one(*ring, options->slot, options->force);
            }};
}

}  // namespace quorvel::tool
