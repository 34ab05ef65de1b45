// The ASCII scans of the UTF-8 decoder at the end of readable memory: zero-terminated texts that
// end just before an unreadable page, at every start alignment within the widest block the scans
// read. The scans read whole aligned blocks, which never cross a page boundary; a block read from
// the wrong place would cross into the unreadable page and fault here, where it would go unseen
// in ordinary memory.
//
// asciiPrefixLength takes the AVX2 scan on a processor that has AVX2, and asciiPrefixLengthBy16
// is the 16-byte SSE scan that it takes on one without. In the program whose copy of the decoder
// is compiled without SSE2 (see CMakeLists.txt), asciiPrefixLengthBy16 is the byte-by-byte scan.

#include "Utf8.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace tavi_test {
namespace {

// The widest block that a scan reads at once: texts start at every offset within one.
constexpr std::size_t kWidestBlock = 32;
constexpr std::size_t kLongestText = 64;

// A readable page followed by an unreadable one, for the test's life.
class PageBeforeUnreadable {
public:
    PageBeforeUnreadable() : m_pageSize(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
        void* mapping = mmap(nullptr, 2 * m_pageSize, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping != MAP_FAILED) {
            m_page = static_cast<char*>(mapping);
            m_guarded = mprotect(m_page + m_pageSize, m_pageSize, PROT_NONE) == 0;
        }
    }
    ~PageBeforeUnreadable() {
        if (m_page != nullptr) {
            munmap(m_page, 2 * m_pageSize);
        }
    }

    PageBeforeUnreadable(const PageBeforeUnreadable&) = delete;
    PageBeforeUnreadable& operator=(const PageBeforeUnreadable&) = delete;

    bool ready() const { return m_page != nullptr && m_guarded; }
    char* page() const { return m_page; }
    std::size_t size() const { return m_pageSize; }

private:
    std::size_t m_pageSize;
    char* m_page = nullptr;
    bool m_guarded = false;
};

// What the scan under test is doing, for the message printed should it fault.
char g_currentCase[256];

void reportFault(int) {
    static const char prefix[] = "the scan read past the end of readable memory: ";
    ssize_t ignored = write(STDERR_FILENO, prefix, sizeof prefix - 1);
    ignored = write(STDERR_FILENO, g_currentCase, std::strlen(g_currentCase));
    ignored = write(STDERR_FILENO, "\n", 1);
    static_cast<void>(ignored);
    // The handler is reset: returning faults again, and the signal's default ends the process.
}

// Names the case on standard error when the scan faults, for the scope.
class FaultReport {
public:
    FaultReport() {
        struct sigaction action {};
        action.sa_handler = reportFault;
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, &m_previousSegv);
        sigaction(SIGBUS, &action, &m_previousBus);
    }
    ~FaultReport() {
        sigaction(SIGSEGV, &m_previousSegv, nullptr);
        sigaction(SIGBUS, &m_previousBus, nullptr);
    }

    FaultReport(const FaultReport&) = delete;
    FaultReport& operator=(const FaultReport&) = delete;

private:
    struct sigaction m_previousSegv {};
    struct sigaction m_previousBus {};
};

struct Scan {
    const char* name;
    std::size_t (*length)(const char*);
};

class AsciiScanAtPageEnd : public ::testing::TestWithParam<Scan> {};

// How the ASCII run ends, just before the terminating zero or at it.
struct Ending {
    const char* name;
    // Written after the run, before the terminating zero; empty when the zero ends the run.
    const char* bytes;
};

constexpr Ending kEndings[] = {
    {"at the terminator", ""},
    {"at a byte above 7F", "\x80"},
    {"at a lead byte", "\xC3"},
};

// Every run length 0..64, every start offset 0..31 within a 32-byte block, and each ending: the
// terminating zero lies within the page's last 32 bytes, on its very last byte for one offset per
// length. The bytes before the text, which the scans read but must not count, alternate zero and
// FF.
TEST_P(AsciiScanAtPageEnd, StopsAtTheRunsEndWithoutReadingPastThePage) {
    PageBeforeUnreadable memory;
    ASSERT_TRUE(memory.ready()) << "no guarded page could be mapped";
    const Scan& scan = GetParam();
    const FaultReport faultReport;
    char* const page = memory.page();
    const std::size_t pageSize = memory.size();
    for (const Ending& ending : kEndings) {
        const std::size_t endingBytes = std::strlen(ending.bytes);
        for (std::size_t length = 0; length <= kLongestText; ++length) {
            for (std::size_t alignment = 0; alignment < kWidestBlock; ++alignment) {
                for (std::size_t i = 0; i < pageSize; ++i) {
                    page[i] = (i % 2 == 0) ? '\0' : '\xFF';
                }
                // The last place for the terminator from which the text starts at `alignment`.
                const std::size_t before = length + endingBytes;
                const std::size_t terminator =
                    pageSize - 1 -
                    (kWidestBlock * 4 + kWidestBlock - 1 - alignment - before) % kWidestBlock;
                char* const text = page + terminator - before;
                ASSERT_EQ(reinterpret_cast<std::uintptr_t>(text) % kWidestBlock, alignment);
                for (std::size_t i = 0; i < length; ++i) {
                    text[i] = static_cast<char>(1 + (i * 37 + alignment) % 127);
                }
                std::memcpy(text + length, ending.bytes, endingBytes);
                text[before] = '\0';
                std::snprintf(g_currentCase, sizeof g_currentCase,
                              "%s, a run of %zu bytes ending %s, starting at offset %zu of a "
                              "%zu-byte block, %zu bytes before the page's end",
                              scan.name, length, ending.name, alignment, kWidestBlock,
                              static_cast<std::size_t>(page + pageSize - text));
                ASSERT_EQ(scan.length(text), length) << g_currentCase;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scans, AsciiScanAtPageEnd,
    ::testing::Values(Scan{"asciiPrefixLength", &tavi::detail::asciiPrefixLength},
                      Scan{"asciiPrefixLengthBy16", &tavi::detail::asciiPrefixLengthBy16}),
    [](const ::testing::TestParamInfo<Scan>& info) { return std::string(info.param.name); });

} // namespace
} // namespace tavi_test
