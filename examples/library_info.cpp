// Loads the bridge library from the path given and prints its identity records.

#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s path/to/libzqvelmora_bridge.so\n", argv[0]);
        return 2;
    }
    // RTLD_NOW makes an unresolved function symbol fail here, where dlerror() can explain it, not
    // at a later call.
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }
    const char* const names[] = {"libzqvelmora_bridge_version", "libzqvelmora_bridge_build_date",
                                 "libzqvelmora_bridge_relative_path"};
    int status = 0;
    for (const char* name : names) {
        // Each symbol is a pointer variable, and dlsym gives its address, hence the double pointer
        // and the two null checks.
        auto* record = static_cast<const char* const*>(dlsym(library, name));
        if (record == nullptr || *record == nullptr) {
            std::fprintf(stderr, "%s: missing\n", name);
            // Remembers the failure but goes on, so the remaining records are still printed.
            status = 1;
            continue;
        }
        std::printf("%-34s \"%s\"\n", name, *record);
    }
    // Closed only after printing, because the strings belong to the library.
    dlclose(library);
    return status;
}
