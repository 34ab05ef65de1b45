// Checks the built library file as the dynamic loader, a debugger and the installation see it: its
// dynamic section, its sections, its exported symbols and the identity records it carries.
//
// The file under test is the one built beside this program unless a path is given on the command
// line (the consumer test runs the same checks on the installed copy).

#include "ElfFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace velmora_bridge::test {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

std::string g_libraryPath = VELMORA_BRIDGE_LIBRARY_FILE;
// The library's debug file, when it is not the file the debug link names beside the library: the
// .deb's debug package has it below /usr/lib/debug/.build-id.
std::string g_debugFilePath;

const char* const kRecordNames[] = {"libzqvelmora_bridge_version", "libzqvelmora_bridge_build_date",
                                    "libzqvelmora_bridge_relative_path"};

bool isRecordName(const std::string& name) {
    for (const char* record : kRecordNames) {
        if (name == record) {
            return true;
        }
    }
    return false;
}

const ElfFile& libraryFile() {
    static const ElfFile file(g_libraryPath);
    return file;
}

// Sanitizer builds link their runtimes into the library; they are the only needed libraries that
// the build adds on its own.
bool isSanitizerRuntime(const std::string& name) {
    for (const char* prefix : {"libasan.so", "libubsan.so", "libtsan.so"}) {
        if (name.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

bool isDefinedExport(const ElfSymbol& symbol) {
    return symbol.sectionIndex != SHN_UNDEF &&
           (symbol.binding == STB_GLOBAL || symbol.binding == STB_WEAK ||
            symbol.binding == STB_GNU_UNIQUE);
}

std::string demangle(const std::string& name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> text(
        abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
    return status == 0 && text ? std::string(text.get()) : name;
}

// Demangled names spell out the standard typedefs; the expectations below use their short forms.
std::string abbreviateStandardTypes(std::string text) {
    const std::pair<const char*, const char*> abbreviations[] = {
        {"std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >",
         "std::string"},
        {"std::__cxx11::basic_string<char16_t, std::char_traits<char16_t>, "
         "std::allocator<char16_t> >",
         "std::u16string"},
        {"std::basic_ostream<char, std::char_traits<char> >", "std::ostream"},
    };
    for (const auto& [longForm, shortForm] : abbreviations) {
        const std::string from(longForm);
        for (auto at = text.find(from); at != std::string::npos;
             at = text.find(from, at + std::char_traits<char>::length(shortForm))) {
            text.replace(at, from.size(), shortForm);
        }
    }
    return text;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// "Mmm dd yyyy" as the compiler's __DATE__ writes it: English month abbreviation, the day
// right-aligned in two places, a four-digit year.
bool isCompilerDateText(const std::string& text) {
    static const std::set<std::string> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (text.size() != 11 || months.count(text.substr(0, 3)) == 0 || text[3] != ' ' ||
        text[6] != ' ') {
        return false;
    }
    for (std::size_t at = 7; at < 11; ++at) {
        if (!isDigit(text[at])) {
            return false;
        }
    }
    if (!isDigit(text[5])) {
        return false;
    }
    // A one-digit day has a space in the tens place; a two-digit day is 10 to 31.
    if (text[4] == ' ') {
        return text[5] != '0';
    }
    const int day = (text[4] - '0') * 10 + (text[5] - '0');
    return isDigit(text[4]) && day >= 10 && day <= 31;
}

// Four decimal numbers separated by dots.
bool isFourPartVersion(const std::string& text) {
    int dots = 0;
    bool digitsSinceDot = false;
    for (char c : text) {
        if (c == '.') {
            if (!digitsSinceDot) {
                return false;
            }
            ++dots;
            digitsSinceDot = false;
        } else if (isDigit(c)) {
            digitsSinceDot = true;
        } else {
            return false;
        }
    }
    return dots == 3 && digitsSinceDot;
}

// A library opened for the rest of the process; unloading is not what these tests are about.
void* openLibrary(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        ADD_FAILURE() << "cannot load " << path << ": " << dlerror();
    }
    return handle;
}

void* loadedLibrary() {
    static void* const handle = openLibrary(g_libraryPath);
    return handle;
}

// The record's pointer variable in the loaded library, or null after reporting a failure.
const char* const* loadedRecord(void* library, const char* name) {
    if (library == nullptr) {
        return nullptr;
    }
    auto* record = static_cast<const char* const*>(dlsym(library, name));
    EXPECT_NE(record, nullptr) << name << " is not exported";
    if (record != nullptr) {
        EXPECT_NE(*record, nullptr) << name << " is a null pointer";
    }
    return record != nullptr && *record != nullptr ? record : nullptr;
}

// Whether the memory at `address` is mapped writable in this process, as /proc/self/maps shows it.
bool isWritableHere(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long long begin = 0;
        unsigned long long end = 0;
        char permissions[5] = {};
        if (std::sscanf(line.c_str(), "%llx-%llx %4s", &begin, &end, permissions) == 3 &&
            at >= begin && at < end) {
            return permissions[1] == 'w';
        }
    }
    return false;
}

std::string loadedRecordText(void* library, const char* name) {
    const char* const* record = loadedRecord(library, name);
    return record != nullptr ? std::string(*record) : std::string();
}

TEST(LibraryFileDynamicSection, CarriesNoSharedObjectName) {
    EXPECT_THAT(libraryFile().dynamicTexts(DT_SONAME), IsEmpty());
}

TEST(LibraryFileDynamicSection, SearchPathIsOneRpathEntry) {
    EXPECT_THAT(libraryFile().dynamicTexts(DT_RPATH),
                ElementsAre("$ORIGIN:$ORIGIN/../../sys/os/kelvix"));
    EXPECT_THAT(libraryFile().dynamicTexts(DT_RUNPATH), IsEmpty());
}

TEST(LibraryFileDynamicSection, NeedsTheLibrariesInOrder) {
    std::vector<std::string> needed;
    for (const std::string& name : libraryFile().dynamicTexts(DT_NEEDED)) {
        if (!isSanitizerRuntime(name)) {
            needed.push_back(name);
        }
    }
    EXPECT_THAT(needed, ElementsAre("libzqtavi.so", "libboost_thread.so.1.74.0",
                                    "libPocoFoundation.so.80", "libPocoJSON.so.80", "libtbb.so.12",
                                    "libstdc++.so.6", "libm.so.6", "libgcc_s.so.1", "libc.so.6"));
}

TEST(LibraryFileSections, KeepOnlyTheDynamicSymbolsAndNoDebugInformation) {
    ASSERT_NE(libraryFile().findSection(".dynsym"), nullptr);
    for (const ElfSection& section : libraryFile().sections()) {
        EXPECT_NE(section.type, static_cast<std::uint32_t>(SHT_SYMTAB)) << section.name;
        EXPECT_NE(section.name, ".symtab");
        EXPECT_THAT(section.name, Not(StartsWith(".debug"))) << "debug information left behind";
    }
}

TEST(LibraryFileSections, DebugLinkNamesTheDebugFileBesideTheLibrary) {
    const ElfSection* link = libraryFile().findSection(".gnu_debuglink");
    ASSERT_NE(link, nullptr);
    // The section holds the file name, zero-terminated and padded to four bytes, then the CRC-32
    // of the debug file.
    const std::vector<unsigned char> bytes = libraryFile().sectionBytes(*link);
    const std::string name(reinterpret_cast<const char*>(bytes.data()));
    ASSERT_EQ(name, "libzqvelmora_bridge.so.debug");
    const std::size_t crcOffset = (name.size() + 1 + 3) / 4 * 4;
    ASSERT_EQ(bytes.size(), crcOffset + 4);
    const std::uint32_t recordedCrc = bytes[crcOffset] | bytes[crcOffset + 1] << 8 |
                                      bytes[crcOffset + 2] << 16 |
                                      static_cast<std::uint32_t>(bytes[crcOffset + 3]) << 24;

    const std::string debugPath =
        g_debugFilePath.empty() ? (std::filesystem::path(g_libraryPath).parent_path() / name).string()
                                : g_debugFilePath;
    ASSERT_TRUE(std::filesystem::is_regular_file(debugPath)) << debugPath;
    EXPECT_EQ(recordedCrc, gnuDebuglinkCrc(readWholeFile(debugPath)))
        << "the debug link does not match " << debugPath;

    const ElfFile debugFile(debugPath);
    const ElfSection* info = debugFile.findSection(".debug_info");
    ASSERT_NE(info, nullptr) << debugPath << " has no debug information";
    EXPECT_EQ(info->type, static_cast<std::uint32_t>(SHT_PROGBITS));
    EXPECT_GT(info->size, 0u);
    EXPECT_NE(debugFile.findSection(".symtab"), nullptr) << "the full symbol table went missing";

    // A debugger may also pair the two by build ID.
    if (const ElfSection* id = libraryFile().findSection(".note.gnu.build-id")) {
        const ElfSection* debugId = debugFile.findSection(".note.gnu.build-id");
        ASSERT_NE(debugId, nullptr);
        EXPECT_EQ(libraryFile().sectionBytes(*id), debugFile.sectionBytes(*debugId));
    }
}

TEST(LibraryFileDynamicSymbols, ExportOnlyTheBridgeNamespaceAndTheRecords) {
    for (const ElfSymbol& symbol : libraryFile().dynamicSymbols()) {
        if (!isDefinedExport(symbol)) {
            continue;
        }
        const std::string demangled = demangle(symbol.name);
        EXPECT_THAT(demangled, Not(HasSubstr("(anonymous namespace)"))) << symbol.name;
        if (isRecordName(symbol.name)) {
            EXPECT_EQ(symbol.type, STT_OBJECT) << symbol.name;
            EXPECT_EQ(symbol.binding, STB_GLOBAL) << symbol.name;
            EXPECT_EQ(symbol.size, sizeof(const char*)) << symbol.name;
        } else {
            EXPECT_THAT(demangled, StartsWith("velmora_bridge::")) << symbol.name;
        }
    }
}

TEST(LibraryFileDynamicSymbols, ExportEveryMemberOfTheClassesAndTheStatusReader) {
    struct ExpectedExport {
        const char* name;
        unsigned char type;
    };
    const ExpectedExport expected[] = {
        {"velmora_bridge::MessageHandlerRegistry::MessageHandlerRegistry()", STT_FUNC},
        {"velmora_bridge::MessageHandlerRegistry::~MessageHandlerRegistry()", STT_FUNC},
        {"velmora_bridge::MessageHandlerRegistry::init()", STT_FUNC},
        {"velmora_bridge::MessageHandlerRegistry::getInstance()", STT_FUNC},
        {"velmora_bridge::MessageHandlerRegistry::addChannelHandler(std::string const&, "
         "velmora_bridge::MessageHandler*, bool)",
         STT_FUNC},
        {"velmora_bridge::MessageHandlerRegistry::getChannelHandler(std::string const&) const",
         STT_FUNC},
        {"velmora_bridge::MessageHandlerRegistry::removeChannelHandler(std::string const&)",
         STT_FUNC},
        {"velmora_bridge::MessageHandlerRegistry::s_pMessageHandlerRegistry", STT_OBJECT},
        {"velmora_bridge::JSONObject::JSONObject()", STT_FUNC},
        {"velmora_bridge::JSONObject::~JSONObject()", STT_FUNC},
        {"velmora_bridge::JSONObject::set(std::string const&, Poco::Dynamic::Var const&)",
         STT_FUNC},
        {"velmora_bridge::JSONObject::stringify(std::ostream&, unsigned int) const", STT_FUNC},
        {"velmora_bridge::JSONObject::remove(std::string const&)", STT_FUNC},
        {"velmora_bridge::JavaInterfaceToWeb::publish(std::string const&, std::string const&, "
         "std::string const&)",
         STT_FUNC},
        {"velmora_bridge::JavaInterfaceToWeb::publish(std::string const&, std::u16string const&, "
         "std::string const&)",
         STT_FUNC},
        {"velmora_bridge::JavaInterfaceToWeb::subscribe(std::string const&, "
         "velmora_bridge::MessageHandler*, bool)",
         STT_FUNC},
        {"velmora_bridge::JavaInterfaceToWeb::unsubscribe(std::string const&)", STT_FUNC},
        {"velmora_bridge::JavaInterfaceToWeb::replaceNewLineAndBackSlash(std::string&)", STT_FUNC},
        {"velmora_bridge::JavaInterfaceToWeb::replaceNewLineAndBackSlash(std::u16string&)",
         STT_FUNC},
        {"velmora_bridge::readBridgeStatus(velmora_bridge::BridgeStatus&)", STT_FUNC},
        {"velmora_bridge::bindingStateName(velmora_bridge::BindingState)", STT_FUNC},
        {"velmora_bridge::bridgeOperationName(velmora_bridge::BridgeOperation)", STT_FUNC},
    };
    std::map<std::string, std::set<unsigned char>> exportedTypes;
    for (const ElfSymbol& symbol : libraryFile().dynamicSymbols()) {
        if (isDefinedExport(symbol)) {
            exportedTypes[abbreviateStandardTypes(demangle(symbol.name))].insert(symbol.type);
        }
    }
    for (const ExpectedExport& member : expected) {
        const auto found = exportedTypes.find(member.name);
        if (found == exportedTypes.end()) {
            ADD_FAILURE() << "not exported: " << member.name;
            continue;
        }
        EXPECT_THAT(found->second, ElementsAre(member.type)) << member.name;
    }
}

TEST(LibraryFileDynamicSymbols, ExportNoDataButTheRegistryHolderAndTheRecords) {
    // The registry unit's constant empty entry and its once flag are private to it; so is anything
    // else the library keeps as data.
    std::set<std::string> exportedData;
    for (const ElfSymbol& symbol : libraryFile().dynamicSymbols()) {
        if (!isDefinedExport(symbol)) {
            continue;
        }
        EXPECT_THAT(symbol.name, Not(HasSubstr("s_emptyChannelHandlerEntry")));
        if (symbol.type == STT_OBJECT || symbol.type == STT_TLS || symbol.type == STT_COMMON) {
            exportedData.insert(demangle(symbol.name));
        }
    }
    EXPECT_THAT(exportedData,
                ElementsAre("libzqvelmora_bridge_build_date", "libzqvelmora_bridge_relative_path",
                            "libzqvelmora_bridge_version",
                            "velmora_bridge::MessageHandlerRegistry::s_pMessageHandlerRegistry"));
}

TEST(LibraryIdentityRecords, AreWritablePointersSetByTheLoader) {
    void* library = loadedLibrary();
    ASSERT_NE(library, nullptr);
    link_map* map = nullptr;
    ASSERT_EQ(dlinfo(library, RTLD_DI_LINKMAP, &map), 0) << dlerror();
    const ElfFile& file = libraryFile();
    const std::vector<ElfSymbol> symbols = file.dynamicSymbols();
    std::vector<ElfRelocation> relocations;
    for (const ElfSection& section : file.sections()) {
        if (section.type == SHT_RELA) {
            const std::vector<ElfRelocation> entries = file.relocations(section);
            relocations.insert(relocations.end(), entries.begin(), entries.end());
        }
    }

    for (const char* name : kRecordNames) {
        SCOPED_TRACE(name);
        const ElfSymbol* symbol = nullptr;
        for (const ElfSymbol& candidate : symbols) {
            if (candidate.name == name && isDefinedExport(candidate)) {
                symbol = &candidate;
            }
        }
        ASSERT_NE(symbol, nullptr);
        // The pointer is ordinary initialised data: writable, with contents in the file.
        ASSERT_LT(symbol->sectionIndex, file.sections().size());
        const ElfSection& home = file.sections()[symbol->sectionIndex];
        EXPECT_EQ(home.type, static_cast<std::uint32_t>(SHT_PROGBITS)) << home.name;
        EXPECT_EQ(home.flags & (SHF_ALLOC | SHF_WRITE | SHF_EXECINSTR),
                  static_cast<std::uint64_t>(SHF_ALLOC | SHF_WRITE))
            << home.name;
        // And it stays writable after relocation: it lies outside the part that the loader makes
        // read-only once it has relocated it (PT_GNU_RELRO), where a `const char* const` record
        // would go, in .data.rel.ro, whose section is marked writable all the same.
        for (const ElfSegment& segment : file.segments()) {
            if (segment.type == PT_GNU_RELRO) {
                EXPECT_TRUE(symbol->value + symbol->size <= segment.address ||
                            symbol->value >= segment.address + segment.memorySize)
                    << "in " << home.name << ", inside the RELRO segment at 0x" << std::hex
                    << segment.address << " of 0x" << segment.memorySize << " bytes";
            }
        }

        // Exactly one relocation fills it: the load address plus the place of its text, which lies
        // in read-only data. No code has to run for it.
        std::vector<ElfRelocation> filling;
        for (const ElfRelocation& relocation : relocations) {
            if (relocation.offset >= symbol->value &&
                relocation.offset < symbol->value + symbol->size) {
                filling.push_back(relocation);
            }
        }
        ASSERT_EQ(filling.size(), 1u);
        EXPECT_EQ(filling[0].offset, symbol->value);
        EXPECT_EQ(filling[0].type, static_cast<std::uint32_t>(R_X86_64_RELATIVE));
        const auto target = static_cast<std::uint64_t>(filling[0].addend);
        const ElfSection* textHome = file.sectionAt(target);
        ASSERT_NE(textHome, nullptr);
        EXPECT_EQ(textHome->flags & SHF_WRITE, 0u) << textHome->name << " is writable";
        const std::string textInFile = file.textAt(target);

        // The loaded library shows the same: the symbol at its place, pointing at that text.
        const char* const* record = loadedRecord(library, name);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(record), map->l_addr + symbol->value);
        EXPECT_TRUE(isWritableHere(record)) << "the loaded record is read-only";
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(*record), map->l_addr + target);
        EXPECT_EQ(std::string(*record), textInFile);
    }
}

TEST(LibraryIdentityRecords, VersionIsTheProjectVersion) {
    const std::string version = loadedRecordText(loadedLibrary(), "libzqvelmora_bridge_version");
    EXPECT_TRUE(isFourPartVersion(version)) << '"' << version << '"';
    EXPECT_EQ(version, VELMORA_BRIDGE_EXPECTED_VERSION);
}

TEST(LibraryIdentityRecords, RelativePathLeadsFromTheInstallationRootToTheFile) {
    const std::string path = loadedRecordText(loadedLibrary(), "libzqvelmora_bridge_relative_path");
    EXPECT_EQ(path, "bin/kelvix/libzqvelmora_bridge.so");
    EXPECT_THAT(path, StartsWith("bin/"));
    const std::filesystem::path file = std::filesystem::path(g_libraryPath).lexically_normal();
    EXPECT_THAT(path, EndsWith("/" + file.filename().string()));
    // The build tree mirrors the installation below its root, so the file itself lies there.
    EXPECT_THAT(file.generic_string(), EndsWith("/" + path));
}

TEST(LibraryIdentityRecords, BuildDateHasTheCompilerDateLayout) {
    const std::string date = loadedRecordText(loadedLibrary(), "libzqvelmora_bridge_build_date");
    EXPECT_TRUE(isCompilerDateText(date)) << '"' << date << '"';
}

TEST(LibraryIdentityRecords, BuildOnAOneDigitDayPutsTwoSpacesBeforeTheDay) {
    // The same unit, built as if on 5 March 2026.
    static void* const fixedDateBuild = openLibrary(VELMORA_BRIDGE_FIXED_DATE_LIBRARY);
    ASSERT_NE(fixedDateBuild, nullptr);
    const std::string date = loadedRecordText(fixedDateBuild, "libzqvelmora_bridge_build_date");
    EXPECT_EQ(date, "Mar  5 2026");
    EXPECT_TRUE(isCompilerDateText(date));
}

// The layout checks above must be able to fail.
TEST(IdentityTextLayouts, DateCheckAcceptsOnlyTheCompilerLayout) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"Mar  5 2026", true},  {"Dec 31 1999", true},   {"Jan 10 2000", true},
        {"Feb 29 2024", true},  {"Mar 05 2026", false},  {"Mar 5 2026", false},
        {"Mar  5 26", false},   {"mar  5 2026", false},  {"MAR  5 2026", false},
        {"Mrz  5 2026", false}, {"Mar  0 2026", false},  {"Mar 32 2026", false},
        {"Mar 5  2026", false}, {"Mar  5 2026 ", false}, {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isCompilerDateText(c.text), c.valid) << '"' << c.text << '"';
    }
}

TEST(IdentityTextLayouts, VersionCheckWantsFourDecimalNumbers) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"1.0.0.0", true},   {"12.345.6.7890", true}, {"1.0.0", false},  {"1.0.0.0.0", false},
        {"1..0.0", false},   {".1.0.0", false},       {"1.0.0.", false}, {"1.0.0.a", false},
        {"1.0.0.0 ", false}, {"v1.0.0.0", false},     {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isFourPartVersion(c.text), c.valid) << '"' << c.text << '"';
    }
}

} // namespace
} // namespace velmora_bridge::test

int main(int argc, char** argv) {
    testing::InitGoogleMock(&argc, argv);
    if (argc > 3) {
        std::fprintf(stderr,
                     "usage: %s [gtest options] [path/to/libzqvelmora_bridge.so [its debug file]]\n",
                     argv[0]);
        return 2;
    }
    if (argc >= 2) {
        velmora_bridge::test::g_libraryPath = argv[1];
    }
    if (argc == 3) {
        velmora_bridge::test::g_debugFilePath = argv[2];
    }
    return RUN_ALL_TESTS();
}
