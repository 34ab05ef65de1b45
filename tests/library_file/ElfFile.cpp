/*
 * Loads a whole 64-bit little-endian x86-64 ELF file into memory and answers questions about its
 * sections, dynamic entries, symbols, relocations and texts. The constructor decodes the section
 * and program headers once into m_sections and m_segments; the accessors then decode tables on
 * demand from m_bytes. Copies out of m_bytes rest on requireRange, either through read or by a
 * direct call, so an offset taken from a malformed file ends in an exception. Tables find their
 * string table through the section's link field, and stringInTable turns the offsets into names.
 */
#include "ElfFile.h"

#include <boost/crc.hpp>

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace velmora_bridge::test {

std::vector<unsigned char> readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path);
    }
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw std::runtime_error("cannot read " + path);
    }
    return bytes;
}

std::uint32_t gnuDebuglinkCrc(const std::vector<unsigned char>& bytes) {
    // The debug link's checksum is the common CRC-32 (reflected polynomial 0xEDB88320, initial and
    // final value all ones), the one that boost::crc_32_type computes.
    boost::crc_32_type crc;
    crc.process_bytes(bytes.data(), bytes.size());
    return crc.checksum();
}

// Copies with memcpy because a file offset need not be aligned for T. The bytes are taken in host
// order, so the fields come out right only on a little-endian host, and T must be trivially
// copyable.
template <typename T> T ElfFile::read(std::uint64_t offset) const {
    requireRange(offset, sizeof(T));
    T value;
    std::memcpy(&value, m_bytes.data() + offset, sizeof(T));
    return value;
}

ElfFile::ElfFile(const std::string& path) : m_path(path), m_bytes(readWholeFile(path)) {
    // The identification bytes must exist before they are compared; a file shorter than EI_NIDENT
    // stops here.
    requireRange(0, EI_NIDENT);
    if (std::memcmp(m_bytes.data(), ELFMAG, SELFMAG) != 0 || m_bytes[EI_CLASS] != ELFCLASS64 ||
        m_bytes[EI_DATA] != ELFDATA2LSB) {
        throw std::runtime_error(path + " is not a 64-bit little-endian ELF file");
    }
    const auto header = read<Elf64_Ehdr>(0);
    if (header.e_machine != EM_X86_64) {
        throw std::runtime_error(path + " is not an x86-64 file");
    }
    // The loop below steps by sizeof(Elf64_Shdr), so a different entry size in the file would
    // misplace every header after the first.
    if (header.e_shentsize != sizeof(Elf64_Shdr)) {
        throw std::runtime_error(path + " has section headers of an unexpected size");
    }
    // Kept beside m_sections because sh_name, an offset into the name table, is needed again in
    // the second pass.
    std::vector<Elf64_Shdr> headers;
    for (std::uint64_t i = 0; i < header.e_shnum; ++i) {
        headers.push_back(read<Elf64_Shdr>(header.e_shoff + i * sizeof(Elf64_Shdr)));
    }
    // Also catches a file with no section headers, since any index is then out of range.
    if (header.e_shstrndx >= headers.size()) {
        throw std::runtime_error(path + " has no section name table");
    }
    // The names come last: the name table is itself one of the sections.
    for (const Elf64_Shdr& raw : headers) {
        m_sections.push_back({std::string(), raw.sh_type, raw.sh_flags, raw.sh_addr, raw.sh_offset,
                              raw.sh_size, raw.sh_link, raw.sh_entsize});
    }
    const ElfSection names = m_sections[header.e_shstrndx];
    for (std::size_t i = 0; i < m_sections.size(); ++i) {
        m_sections[i].name = stringInTable(names, headers[i].sh_name);
    }
    // The entry size matters only when there are program headers; a file without them may leave it
    // zero.
    if (header.e_phnum != 0 && header.e_phentsize != sizeof(Elf64_Phdr)) {
        throw std::runtime_error(path + " has program headers of an unexpected size");
    }
    for (std::uint64_t i = 0; i < header.e_phnum; ++i) {
        const auto raw = read<Elf64_Phdr>(header.e_phoff + i * sizeof(Elf64_Phdr));
        m_segments.push_back(
            {raw.p_type, raw.p_flags, raw.p_offset, raw.p_vaddr, raw.p_filesz, raw.p_memsz});
    }
}

// The pointer refers into m_sections, so it must not outlive this object.
const ElfSection* ElfFile::findSection(const std::string& name) const {
    for (const ElfSection& section : m_sections) {
        if (section.name == name) {
            return &section;
        }
    }
    return nullptr;
}

const ElfSection* ElfFile::sectionAt(std::uint64_t address) const {
    for (const ElfSection& section : m_sections) {
        // Sections that are not loaded commonly carry address 0 and would otherwise match low
        // addresses. Comparing the difference avoids overflow in address + size: a section at
        // 0x1000 of size 0x20 holds 0x1000 to 0x101f, and an empty one holds nothing.
        if ((section.flags & SHF_ALLOC) != 0 && address >= section.address &&
            address - section.address < section.size) {
            return &section;
        }
    }
    return nullptr;
}

std::vector<unsigned char> ElfFile::sectionBytes(const ElfSection& section) const {
    // Must precede the range check: the size of such a section counts memory, not bytes in the
    // file.
    if (section.type == SHT_NOBITS) {
        return {};
    }
    requireRange(section.offset, section.size);
    const auto begin = m_bytes.begin() + static_cast<std::ptrdiff_t>(section.offset);
    return {begin, begin + static_cast<std::ptrdiff_t>(section.size)};
}

std::vector<ElfDynamicEntry> ElfFile::dynamicEntries() const {
    const ElfSection& dynamic = requireSectionOfType(SHT_DYNAMIC);
    requireRange(dynamic.offset, dynamic.size);
    std::vector<ElfDynamicEntry> entries;
    // An incomplete entry at the end is ignored: with 16-byte entries, a size of 40 yields those
    // at 0 and 16.
    for (std::uint64_t at = 0; at + sizeof(Elf64_Dyn) <= dynamic.size; at += sizeof(Elf64_Dyn)) {
        const auto entry = read<Elf64_Dyn>(dynamic.offset + at);
        if (entry.d_tag == DT_NULL) {
            break;
        }
        entries.push_back({entry.d_tag, entry.d_un.d_val});
    }
    return entries;
}

// Pass only tags whose value is a string table offset, because the value is used as one without a
// check of the tag. A tag that does not occur gives an empty list.
std::vector<std::string> ElfFile::dynamicTexts(std::int64_t tag) const {
    // The dynamic section's link names the string table its text entries point into.
    const ElfSection& strings = sectionByIndex(requireSectionOfType(SHT_DYNAMIC).link);
    std::vector<std::string> texts;
    for (const ElfDynamicEntry& entry : dynamicEntries()) {
        if (entry.tag == tag) {
            texts.push_back(stringInTable(strings, entry.value));
        }
    }
    return texts;
}

std::vector<ElfSymbol> ElfFile::dynamicSymbols() const {
    const ElfSection& table = requireSectionOfType(SHT_DYNSYM);
    if (table.entrySize != sizeof(Elf64_Sym)) {
        throw std::runtime_error(m_path + ": unexpected dynamic symbol size");
    }
    const ElfSection& strings = sectionByIndex(table.link);
    std::vector<ElfSymbol> symbols;
    for (std::uint64_t at = 0; at + sizeof(Elf64_Sym) <= table.size; at += sizeof(Elf64_Sym)) {
        // st_info packs two fields: 0x12 splits into binding 1 (STB_GLOBAL) and type 2 (STT_FUNC).
        const auto raw = read<Elf64_Sym>(table.offset + at);
        symbols.push_back({stringInTable(strings, raw.st_name),
                           static_cast<unsigned char>(ELF64_ST_TYPE(raw.st_info)),
                           static_cast<unsigned char>(ELF64_ST_BIND(raw.st_info)), raw.st_shndx,
                           raw.st_value, raw.st_size});
    }
    return symbols;
}

std::vector<ElfRelocation> ElfFile::relocations(const ElfSection& section) const {
    if (section.type != SHT_RELA || section.entrySize != sizeof(Elf64_Rela)) {
        throw std::runtime_error(m_path + ": " + section.name + " is not a RELA section");
    }
    std::vector<ElfRelocation> entries;
    for (std::uint64_t at = 0; at + sizeof(Elf64_Rela) <= section.size; at += sizeof(Elf64_Rela)) {
        // r_info holds the symbol index in its upper 32 bits and the type in its lower 32:
        // 0x500000006 is symbol 5, type 6.
        const auto raw = read<Elf64_Rela>(section.offset + at);
        entries.push_back({raw.r_offset, static_cast<std::uint32_t>(ELF64_R_TYPE(raw.r_info)),
                           static_cast<std::uint32_t>(ELF64_R_SYM(raw.r_info)), raw.r_addend});
    }
    return entries;
}

std::string ElfFile::textAt(std::uint64_t address) const {
    const ElfSection* section = sectionAt(address);
    if (section == nullptr || section->type == SHT_NOBITS) {
        throw std::runtime_error(m_path + ": no file contents at the address");
    }
    // Any section with file contents can serve as the table here: address 0x2010 in a section at
    // 0x2000 becomes offset 0x10.
    return stringInTable(*section, address - section->address);
}

const ElfSection& ElfFile::sectionByIndex(std::uint32_t index) const {
    if (index >= m_sections.size()) {
        throw std::runtime_error(m_path + ": section index out of range");
    }
    return m_sections[index];
}

std::string ElfFile::stringInTable(const ElfSection& table, std::uint64_t offset) const {
    requireRange(table.offset, table.size);
    // Besides rejecting a bad offset, this keeps table.size - offset below from wrapping around.
    if (offset >= table.size) {
        throw std::runtime_error(m_path + ": text offset outside its section");
    }
    const auto* begin = m_bytes.data() + table.offset + offset;
    // The search stops at the section's end, so a text cannot run on into the next section. An
    // offset may point inside a longer text: in the five bytes of "abc" between two zero bytes,
    // offset 2 gives "bc" and offset 0 an empty string.
    const auto* end = static_cast<const unsigned char*>(std::memchr(begin, 0, table.size - offset));
    if (end == nullptr) {
        throw std::runtime_error(m_path + ": text not terminated inside its section");
    }
    return {reinterpret_cast<const char*>(begin), reinterpret_cast<const char*>(end)};
}

// Returns the first match in header order and throws when there is none, so callers can use the
// reference without a null check.
const ElfSection& ElfFile::requireSectionOfType(std::uint32_t type) const {
    for (const ElfSection& section : m_sections) {
        if (section.type == type) {
            return section;
        }
    }
    throw std::runtime_error(m_path + ": no section of type " + std::to_string(type));
}

void ElfFile::requireRange(std::uint64_t offset, std::uint64_t size) const {
    // Written without offset + size, which could wrap to a small number and pass. In a 100-byte
    // file, offset 90 allows size 10 but not 11, and offset 100 allows only size 0.
    if (offset > m_bytes.size() || size > m_bytes.size() - offset) {
        throw std::runtime_error(m_path + ": read beyond the end of the file");
    }
}

} // namespace velmora_bridge::test
