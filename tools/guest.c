/* The one way an aarch64 program is started here: qemu-aarch64-static with
 * the tree it runs on (-L), never a binfmt_misc handler. Built by
 * tools/guest.sh with QEMU, ROOT and GUEST fixed in, it runs GUEST as if it
 * were this program: argv[0] stays the caller's, so a venv's link to it is
 * the venv's interpreter. A program and not a script: pip reads the C
 * library from the ELF interpreter of sys.executable, so this one is built
 * against the guest's C library. With GUEST empty it runs the program its
 * arguments name, as an emulator that CMake and ctest call. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv) {
    char **args = calloc((size_t)argc + 6, sizeof *args);
    int n = 0;
    if (args == NULL) {
        perror("guest");
        return 127;
    }
    args[n++] = QEMU;
    args[n++] = "-L";
    args[n++] = ROOT;
    if (GUEST[0] != '\0') {
        args[n++] = "-0";
        args[n++] = argv[0];
        args[n++] = GUEST;
    }
    for (int i = 1; i < argc; i++) {
        args[n++] = argv[i];
    }
    args[n] = NULL;
    execv(QEMU, args);
    perror(QEMU);
    return 127;
}
