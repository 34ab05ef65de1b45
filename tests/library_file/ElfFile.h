#ifndef VELMORA_BRIDGE_TESTS_ELF_FILE_H
#define VELMORA_BRIDGE_TESTS_ELF_FILE_H

// A small reader of 64-bit little-endian ELF files, enough to look at a shared library the way the
// dynamic loader and a debugger do: its sections, its dynamic section, its dynamic symbols and its
// relocations. Every read is bounds-checked; a malformed file makes the constructor or the accessor
// throw std::runtime_error instead of reading past the file.

#include <cstdint>
#include <string>
#include <vector>

namespace velmora_bridge::test {

struct ElfSection {
    std::string name;
    std::uint32_t type;
    std::uint64_t flags;
    std::uint64_t address;
    std::uint64_t offset;
    std::uint64_t size;
    std::uint32_t link;
    std::uint64_t entrySize;
};

struct ElfSegment {
    std::uint32_t type;
    std::uint32_t flags;
    std::uint64_t offset;
    std::uint64_t address;
    std::uint64_t fileSize;
    std::uint64_t memorySize;
};

struct ElfDynamicEntry {
    std::int64_t tag;
    std::uint64_t value;
};

struct ElfSymbol {
    // The name as it stands in the string table, still mangled.
    std::string name;
    unsigned char type;
    unsigned char binding;
    std::uint16_t sectionIndex;
    std::uint64_t value;
    std::uint64_t size;
};

struct ElfRelocation {
    std::uint64_t offset;
    std::uint32_t type;
    std::uint32_t symbolIndex;
    std::int64_t addend;
};

class ElfFile {
public:
    // Reads the whole file and its section headers. Throws std::runtime_error when the file cannot
    // be read or is not a 64-bit little-endian x86-64 ELF file.
    explicit ElfFile(const std::string& path);

    const std::vector<ElfSection>& sections() const { return m_sections; }

    // The first section of that name, or null.
    const ElfSection* findSection(const std::string& name) const;

    // The allocated section that holds the virtual address, or null.
    const ElfSection* sectionAt(std::uint64_t address) const;

    // The program headers, in file order: the segments the loader maps (PT_LOAD) and what it is
    // told about them (PT_DYNAMIC, PT_GNU_RELRO, ...).
    const std::vector<ElfSegment>& segments() const { return m_segments; }

    // The raw bytes of a section; empty for a section without file contents (SHT_NOBITS).
    std::vector<unsigned char> sectionBytes(const ElfSection& section) const;

    // The entries of the dynamic section up to DT_NULL, in file order.
    std::vector<ElfDynamicEntry> dynamicEntries() const;

    // The texts of all dynamic entries with that tag (DT_NEEDED, DT_RPATH, ...), in file order.
    std::vector<std::string> dynamicTexts(std::int64_t tag) const;

    // The symbols of the dynamic symbol table, the null symbol at index 0 included.
    std::vector<ElfSymbol> dynamicSymbols() const;

    // The entries of a SHT_RELA section.
    std::vector<ElfRelocation> relocations(const ElfSection& section) const;

    // The zero-terminated text that starts at the virtual address, which must lie in an allocated
    // section with file contents; throws when the text is not terminated inside that section.
    std::string textAt(std::uint64_t address) const;

private:
    const ElfSection& sectionByIndex(std::uint32_t index) const;
    // The zero-terminated text at `offset` within a string table section.
    std::string stringInTable(const ElfSection& table, std::uint64_t offset) const;
    const ElfSection& requireSectionOfType(std::uint32_t type) const;
    void requireRange(std::uint64_t offset, std::uint64_t size) const;
    template <typename T> T read(std::uint64_t offset) const;

    std::string m_path;
    std::vector<unsigned char> m_bytes;
    std::vector<ElfSection> m_sections;
    std::vector<ElfSegment> m_segments;
};

// The CRC-32 that a .gnu_debuglink section records for its debug file.
std::uint32_t gnuDebuglinkCrc(const std::vector<unsigned char>& bytes);

// The whole contents of a file; throws std::runtime_error when it cannot be read.
std::vector<unsigned char> readWholeFile(const std::string& path);

} // namespace velmora_bridge::test

#endif
