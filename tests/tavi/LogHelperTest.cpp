// Reference logging. The same test runs with TAVI_LOG unset and set (two CTest entries), and
// checks what each must give.

#include "StderrCapture.h"

#include <tavi/tavi.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

namespace tavi_test {
namespace {

TEST(LogHelper, WritesOneLineOnlyWhenTaviLogIsSet) {
    const bool enabled = std::getenv("TAVI_LOG") != nullptr;
    struct Case {
        const char* operation;
        jobject reference;
        const char* valueText; // how the reference appears on the line
    };
    const Case cases[] = {
        {"NewGlobalRef", reinterpret_cast<jobject>(std::uintptr_t{0x5eed1234}), "0x5eed1234"},
        {"NewGlobalRef", nullptr, nullptr},
        {"DeleteGlobalRef", reinterpret_cast<jobject>(std::uintptr_t{0xabc}), "0xabc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        StderrCapture capture;
        tavi::logHelper(c.operation, c.reference);
        const std::string written = capture.finish();
        if (!enabled) {
            EXPECT_EQ(written, "");
            continue;
        }
        ASSERT_FALSE(written.empty());
        EXPECT_EQ(written.find('\n'), written.size() - 1) << "not one line: " << written;
        EXPECT_NE(written.find(c.operation), std::string::npos) << written;
        if (c.valueText != nullptr) {
            EXPECT_NE(written.find(c.valueText), std::string::npos) << written;
        }
    }
}

} // namespace
} // namespace tavi_test
