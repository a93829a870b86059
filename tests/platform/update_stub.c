/* Stands in for a newer version of the application in the updater's tests:
   it records that it ran (its own path, into the file CVN_UPDATE_STUB_MARK
   names) and ends. */
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    const char* mark = getenv("CVN_UPDATE_STUB_MARK");
    if (!mark || argc < 1) return 1;
    FILE* f = fopen(mark, "w");
    if (!f) return 1;
    fprintf(f, "%s\n", argv[0]);
    return fclose(f) == 0 ? 0 : 1;
}
