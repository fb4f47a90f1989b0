// What a test child that writes a message and aborts leaves on its stderr:
// the message, and under qemu-user the emulator's own report of the signal,
// which it adds to the guest's stderr. Anywhere else, the message alone.
#ifndef MIVRA_TESTS_ABORT_OUTPUT_H
#define MIVRA_TESTS_ABORT_OUTPUT_H

#include <string>
#include <string_view>

#ifdef MIVRA_TESTS_UNDER_QEMU
inline constexpr std::string_view emulator_abort_report =
    "qemu: uncaught target signal 6 (Aborted) - core dumped\n";
#else
inline constexpr std::string_view emulator_abort_report;
#endif

// The child's whole stderr.
inline std::string aborted_with(std::string_view message) {
    return std::string(message).append(emulator_abort_report);
}

// An anchored pattern matching exactly that.
inline std::string exactly_aborted_with(std::string_view message) {
    std::string pattern = "^";
    for (char c : aborted_with(message)) {
        if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos) {
            pattern += '\\';
        }
        pattern += c;
    }
    return pattern + "$";
}

#endif
