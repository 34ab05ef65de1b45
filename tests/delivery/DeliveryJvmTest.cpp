// The delivery library inside a real JVM with -Xcheck:jni, the recording jar on the class path:
// messages that Java hands the native method the library registered (DeliveryProbe's
// deliverToNative), a native method of the test's own that hands its strings to deliverFromJava,
// and the plain entry, each reaching the handler that the facade's subscribe recorded. Each test
// runs in a process of its own (CTest's discovery), whose main thread creates the JVM and stays
// attached. The program replaces operator new, so that a test can make allocations fail.

#include "DeliveryProbe.h"
#include "JniTestSupport.h"
#include "ReplacedAllocation.h"

#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/delivery/NativeDelivery.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace velmora_bridge::test_support {

namespace {
thread_local int t_failingAllocations = 0;
} // namespace

// Every allocation of a mebibyte or more fails on a thread while its count of failing
// allocations is above zero.
bool beforeAllocation(AllocationForm form) noexcept {
    return t_failingAllocations > 0 && form.size >= (std::size_t{1} << 20);
}

void beforeRelease(void*) noexcept {}

// Large allocations on the calling thread fail for the object's life.
struct FailingAllocations {
    FailingAllocations() { ++t_failingAllocations; }
    ~FailingAllocations() { --t_failingAllocations; }
};

} // namespace velmora_bridge::test_support

namespace velmora_bridge::test {
namespace {

using delivery::Outcome;
using test_support::attachedEnv;

// The JVM, before the first test; the library's implementation registered for DeliveryProbe's
// deliverToNative from the main thread, which the application attached (it created the JVM), so
// FindClass searches the class path.
class DeliveryEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        test_support::createCheckedJvm(
            {std::string("-Djava.class.path=") + VELMORA_BRIDGE_RECORDING_JAR, "-Xmx1g",
             "-XX:+UseSerialGC"});
        delivery::setHandlerCall(callOnMessage);
        const delivery::Registration registration =
            delivery::registerNativeDelivery(attachedEnv(), kProbeClass, kProbeMethod);
        ASSERT_TRUE(registration) << registration.problem;
        probe = new Probe(attachedEnv());
        probe->registerHostMethod(attachedEnv());
    }

    static Probe* probe;
};
Probe* DeliveryEnvironment::probe = nullptr;

::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new DeliveryEnvironment);

const Probe& probe() {
    return *DeliveryEnvironment::probe;
}

// The three entries a message can come through.
enum class Entry { nativeMethod, hostMethod, plain };

const char* entryName(Entry entry) {
    switch (entry) {
    case Entry::nativeMethod:
        return "the registered native method";
    case Entry::hostMethod:
        return "deliverFromJava";
    case Entry::plain:
        return "the plain entry";
    }
    return "?";
}

// Each test's handler subscribes through the facade and unsubscribes at its end.
class Subscribed {
public:
    Subscribed(std::string channel, MessageHandler* handler) : m_channel(std::move(channel)) {
        JavaInterfaceToWeb::subscribe(m_channel, handler, true);
    }
    ~Subscribed() { JavaInterfaceToWeb::unsubscribe(m_channel); }

private:
    std::string m_channel;
};

struct TextCase {
    const char* name;
    // As Java hands them over.
    std::u16string channel;
    std::u16string message;
    // As the plain entry is given them: the UTF-8 that the Java strings stand for.
    std::string plainChannel;
    // What the handler must get, and the name the channel is subscribed under.
    std::string channelUtf8;
    std::string messageUtf8;
};

void PrintTo(const TextCase& c, std::ostream* out) {
    *out << c.name;
}

const std::string kReplacement = "\xEF\xBF\xBD";

std::u16string pieceBoundaryPair() {
    // The pair's high surrogate is the last unit of the first 1,024-unit piece that the library
    // reads, its low surrogate the first of the next.
    std::u16string text(1023, u'a');
    text += u"\U0001F600b";
    return text;
}

const TextCase kTextCases[] = {
    {"ascii", u"chat/in", u"hello, world", "chat/in", "chat/in", "hello, world"},
    {"two_byte", u"gr\u00FC\u00DFe", u"caf\u00E9",
     "gr\xC3\xBC\xC3\x9F"
     "e",
     "gr\xC3\xBC\xC3\x9F"
     "e",
     "caf\xC3\xA9"},
    {"three_byte", u"\u20AC/in", u"\u4E16\u754C \u20AC", "\xE2\x82\xAC/in", "\xE2\x82\xAC/in",
     "\xE4\xB8\x96\xE7\x95\x8C \xE2\x82\xAC"},
    {"four_byte", u"\U0001F680", u"a\U0001F600b", "\xF0\x9F\x9A\x80", "\xF0\x9F\x9A\x80",
     "a\xF0\x9F\x98\x80"
     "b"},
    {"unpaired_high_surrogate", u"s",
     std::u16string(u"a\xD83D"
                    u"b",
                    3),
     "s", "s", "a" + kReplacement + "b"},
    {"unpaired_low_surrogate", u"s",
     std::u16string(u"a\xDE00"
                    u"b",
                    3),
     "s", "s", "a" + kReplacement + "b"},
    {"high_surrogate_at_the_end", std::u16string(u"c\xD800", 2), std::u16string(u"\xD83D", 1),
     "c" + kReplacement, "c" + kReplacement, kReplacement},
    {"reversed_pair", u"s", std::u16string(u"\xDE00\xD83D", 2), "s", "s",
     kReplacement + kReplacement},
    {"zero_in_the_message", u"z", std::u16string(u"a\0b\0", 4), "z", "z", std::string("a\0b\0", 4)},
    {"zero_in_the_channel", std::u16string(u"chan\0tail", 9), u"m", std::string("chan\0tail", 9),
     "chan", "m"},
    {"empty_message", u"e", u"", "e", "e", ""},
    {"empty_channel", u"", u"to the channel named \"\"", "", "", "to the channel named \"\""},
    {"pair_across_pieces", u"p", pieceBoundaryPair(), "p", "p",
     std::string(1023, 'a') + "\xF0\x9F\x98\x80"
                              "b"},
};

class DeliveryText : public ::testing::TestWithParam<TextCase> {};

// Every text arrives in the handler as standard UTF-8, under the name the facade keys the channel
// by, through each of the three entries.
TEST_P(DeliveryText, ArrivesInTheHandlerAsStandardUtf8) {
    const TextCase& c = GetParam();
    JNIEnv* env = attachedEnv();
    RecordingHandler handler;
    const Subscribed subscribed(c.channelUtf8, &handler);
    for (Entry entry : {Entry::nativeMethod, Entry::hostMethod, Entry::plain}) {
        SCOPED_TRACE(entryName(entry));
        const delivery::DeliveryStatus before = deliveryStatus();
        switch (entry) {
        case Entry::nativeMethod:
            EXPECT_EQ(probe().deliver(env, c.channel, c.message), "");
            break;
        case Entry::hostMethod: {
            EXPECT_EQ(probe().deliverThroughHost(env, c.channel, c.message, false), "");
            const delivery::DeliveryResult result = Probe::lastHostResult();
            EXPECT_EQ(result.outcome, Outcome::delivered) << result.problem;
            EXPECT_EQ(result.handler, &handler);
            EXPECT_EQ(result.problem, "");
            break;
        }
        case Entry::plain: {
            const delivery::DeliveryResult result =
                delivery::deliver(c.plainChannel, c.messageUtf8);
            EXPECT_EQ(result.outcome, Outcome::delivered) << result.problem;
            EXPECT_EQ(result.handler, &handler);
            break;
        }
        }
        const auto messages = handler.take();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].first, c.channelUtf8)
            << shown(messages[0].first) << " instead of " << shown(c.channelUtf8);
        EXPECT_EQ(messages[0].second, c.messageUtf8)
            << shown(messages[0].second) << " instead of " << shown(c.messageUtf8);
        EXPECT_EQ(countsSince(before).delivered, 1u);
        EXPECT_EQ(deliveryStatus().deliveries() - before.deliveries(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, DeliveryText, ::testing::ValuesIn(kTextCases),
                         [](const ::testing::TestParamInfo<TextCase>& info) {
                             return std::string(info.param.name);
                         });

// A null Java string is refused and counted, never read as the channel "" or the message "": the
// handler of the channel "" is not called.
TEST(DeliveryJvm, ANullTextIsRefusedNeverTakenAsEmpty) {
    JNIEnv* env = attachedEnv();
    RecordingHandler empty;
    RecordingHandler named;
    const Subscribed emptyChannel("", &empty);
    const Subscribed namedChannel("n", &named);
    struct NullCase {
        const char* what;
        std::optional<std::u16string> channel;
        std::optional<std::u16string> message;
    };
    const NullCase cases[] = {
        {"null channel", std::nullopt, u"m"},
        {"null message", u"n", std::nullopt},
        {"null message to the channel \"\"", u"", std::nullopt},
        {"both null", std::nullopt, std::nullopt},
    };
    for (const NullCase& c : cases) {
        SCOPED_TRACE(c.what);
        delivery::DeliveryStatus before = deliveryStatus();
        EXPECT_EQ(probe().deliver(env, c.channel, c.message), "");
        EXPECT_EQ(countsSince(before).refused, 1u);
        before = deliveryStatus();
        EXPECT_EQ(probe().deliverThroughHost(env, c.channel, c.message, false), "");
        const delivery::DeliveryResult result = Probe::lastHostResult();
        EXPECT_EQ(result.outcome, Outcome::refused);
        EXPECT_NE(result.problem.find("null Java string"), std::string::npos) << result.problem;
        EXPECT_EQ(countsSince(before).refused, 1u);
    }
    EXPECT_TRUE(empty.take().empty());
    EXPECT_TRUE(named.take().empty());
    // The channel "" is a channel like any other.
    EXPECT_EQ(probe().deliver(env, u"", u"m"), "");
    EXPECT_EQ(empty.take().size(), 1u);
}

// Large messages, made in Java, arrive whole: 16 MiB of ASCII, 16 MiB of 2-byte characters.
TEST(DeliveryJvm, MessagesOfSixteenMebibytesArriveWhole) {
    JNIEnv* env = attachedEnv();
    RecordingHandler handler;
    const Subscribed subscribed("large", &handler);
    constexpr int kMebibyte = 1 << 20;
    struct Large {
        char16_t unit;
        int units;
        std::string utf8;
    };
    std::string twoByte;
    twoByte.reserve(16 * kMebibyte);
    for (int i = 0; i < 8 * kMebibyte; ++i) {
        twoByte += "\xC3\xA9";
    }
    const Large cases[] = {{u'a', 16 * kMebibyte, std::string(16 * kMebibyte, 'a')},
                           {u'\u00E9', 8 * kMebibyte, twoByte}};
    for (const Large& c : cases) {
        EXPECT_EQ(probe().deliverRepeated(env, u"large", c.unit, c.units), "");
        const auto messages = handler.take();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].second.size(), c.utf8.size());
        EXPECT_TRUE(messages[0].second == c.utf8);
    }
}

// 64 MiB where the heap (-Xmx1g) holds the text.
TEST(DeliveryJvm, AMessageOfSixtyFourMebibytesArrivesWhole) {
    JNIEnv* env = attachedEnv();
    RecordingHandler handler;
    const Subscribed subscribed("larger", &handler);
    constexpr int kUnits = 64 << 20;
    const std::string outcome = probe().deliverRepeated(env, u"larger", u'x', kUnits);
    if (outcome == "OutOfMemoryError") {
        GTEST_SKIP() << "the JVM's heap does not hold a text of 64 MiB";
    }
    EXPECT_EQ(outcome, "");
    const auto messages = handler.take();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].second == std::string(kUnits, 'x'));
}

// A handler that throws is counted, its what() kept in the status and given by the entries that
// answer, and the next delivery works; Java sees nothing of it.
TEST(DeliveryJvm, AHandlerThatThrowsIsCountedWithItsWhatAndTheNextDeliveryWorks) {
    JNIEnv* env = attachedEnv();
    RecordingHandler handler;
    const Subscribed subscribed("throws", &handler);
    handler.throwOnMessage("the handler broke");
    delivery::DeliveryStatus before = deliveryStatus();
    EXPECT_EQ(probe().deliver(env, u"throws", u"first"), "");
    EXPECT_EQ(countsSince(before).handlerThrew, 1u);
    delivery::DeliveryStatus status = deliveryStatus();
    EXPECT_EQ(status.lastHandlerFailure.sequence, before.lastHandlerFailure.sequence + 1);
    EXPECT_STREQ(status.lastHandlerFailure.what, "the handler broke");
    EXPECT_STREQ(status.lastHandlerFailure.channel, "throws");

    EXPECT_EQ(probe().deliverThroughHost(env, u"throws", u"second", false), "");
    delivery::DeliveryResult result = Probe::lastHostResult();
    EXPECT_EQ(result.outcome, Outcome::handlerThrew);
    EXPECT_EQ(result.handler, &handler);
    EXPECT_EQ(result.problem, "the handler broke");

    handler.throwOnMessage(std::nullopt);
    handler.throwOther(true);
    result = delivery::deliver("throws", "third");
    EXPECT_EQ(result.outcome, Outcome::handlerThrew);
    EXPECT_EQ(result.problem, "an exception that is not a std::exception");
    EXPECT_STREQ(deliveryStatus().lastHandlerFailure.what,
                 "an exception that is not a std::exception");

    handler.throwOther(false);
    before = deliveryStatus();
    EXPECT_EQ(probe().deliver(env, u"throws", u"fourth"), "");
    EXPECT_EQ(countsSince(before).delivered, 1u);
    EXPECT_EQ(handler.take().size(), 4u);
    EXPECT_FALSE(env->ExceptionCheck());
}

// A message to a channel without a handler is counted, and said so.
TEST(DeliveryJvm, AMessageWithoutHandlerIsCounted) {
    JNIEnv* env = attachedEnv();
    const delivery::DeliveryStatus before = deliveryStatus();
    EXPECT_EQ(probe().deliver(env, u"nobody", u"m"), "");
    EXPECT_EQ(probe().deliverThroughHost(env, u"nobody", u"m", false), "");
    const delivery::DeliveryResult result = Probe::lastHostResult();
    EXPECT_EQ(result.outcome, Outcome::noHandler);
    EXPECT_EQ(result.handler, nullptr);
    EXPECT_NE(result.problem.find("\"nobody\""), std::string::npos) << result.problem;
    EXPECT_EQ(countsSince(before).noHandler, 2u);
}

// A native method of the host's that hands its strings over with its own exception pending: the
// texts are not read, the delivery is counted, and that very exception is what Java sees, with no
// JNI warning.
TEST(DeliveryJvm, TextsHandedOverWithAnExceptionPendingAreCountedAndTheExceptionStays) {
    JNIEnv* env = attachedEnv();
    RecordingHandler handler;
    const Subscribed subscribed("pending", &handler);
    const delivery::DeliveryStatus before = deliveryStatus();
    EXPECT_EQ(probe().deliverThroughHost(env, u"pending", u"m", true),
              "java.lang.IllegalStateException: raised by the host's native method");
    EXPECT_EQ(Probe::lastHostResult().outcome, Outcome::textUnreadable);
    EXPECT_EQ(countsSince(before).textUnreadable, 1u);
    EXPECT_TRUE(handler.take().empty());
}

// No memory for a text: the delivery is counted, no Java exception is left pending, and the next
// delivery works.
TEST(DeliveryJvm, ATextWithoutMemoryIsCountedAndLeavesNoJavaException) {
    JNIEnv* env = attachedEnv();
    RecordingHandler handler;
    const Subscribed subscribed("memory", &handler);
    const std::optional<std::u16string> message = std::u16string(2 << 20, u'm');
    // The plain entry's copy of a long channel's name up to its zero byte.
    const std::string longName = std::string(2 << 20, 'n') + std::string("\0tail", 5);
    delivery::DeliveryStatus before = deliveryStatus();
    {
        const test_support::FailingAllocations failing;
        EXPECT_EQ(probe().deliver(env, u"memory", message), "");
        EXPECT_FALSE(env->ExceptionCheck());
    }
    EXPECT_EQ(countsSince(before).textUnreadable, 1u);
    {
        const test_support::FailingAllocations failing;
        EXPECT_EQ(delivery::deliver(longName, "m").outcome, Outcome::textUnreadable);
    }
    EXPECT_TRUE(handler.take().empty());
    before = deliveryStatus();
    EXPECT_EQ(probe().deliver(env, u"memory", message), "");
    EXPECT_EQ(countsSince(before).delivered, 1u);
    EXPECT_EQ(handler.take().size(), 1u);
}

// Without a HandlerCall nothing can be called: refused, and delivered again once it is set.
TEST(DeliveryJvm, WithoutAHandlerCallAMessageIsRefused) {
    JNIEnv* env = attachedEnv();
    RecordingHandler handler;
    const Subscribed subscribed("call", &handler);
    delivery::setHandlerCall({});
    const delivery::DeliveryStatus before = deliveryStatus();
    EXPECT_EQ(probe().deliver(env, u"call", u"m"), "");
    const delivery::DeliveryResult result = delivery::deliver("call", "m");
    EXPECT_EQ(result.outcome, Outcome::refused);
    EXPECT_NE(result.problem.find("setHandlerCall"), std::string::npos) << result.problem;
    EXPECT_EQ(countsSince(before).refused, 2u);
    delivery::setHandlerCall(callOnMessage);
    EXPECT_EQ(probe().deliver(env, u"call", u"m"), "");
    EXPECT_EQ(handler.take().size(), 1u);
}

// Delivered on a Java thread that Java started; a handler may deliver again from inside its call.
TEST(DeliveryJvm, AJavaThreadDeliversAndAHandlerMayDeliverFromInside) {
    JNIEnv* env = attachedEnv();
    RecordingHandler inner;
    struct Forwarding : MessageHandler {
        void onMessage(const std::string&, const std::string& message) override {
            result = delivery::deliver("inner", "forwarded " + message);
        }
        delivery::DeliveryResult result{Outcome::refused, nullptr, {}};
    } outer;
    const Subscribed innerChannel("inner", &inner);
    const Subscribed outerChannel("outer", &outer);
    EXPECT_EQ(probe().deliverOnNewThread(env, u"outer", u"m"), "");
    EXPECT_EQ(outer.result.outcome, Outcome::delivered) << outer.result.problem;
    const auto messages = inner.take();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].second, "forwarded m");
}

// Registration: by name from a thread the application attached, for a class on the class path; a
// class or a method that is not there is refused with what was missing; the caller's pending
// exception stays pending, the very same.
TEST(DeliveryJvm, RegistrationByNameFromAnApplicationThreadAndItsRefusals) {
    RecordingHandler handler;
    const Subscribed subscribed("attached", &handler);
    test_support::runOnApplicationThread("registering thread", [&](JNIEnv* env) {
        const test_support::CallersException callers(env, "the caller's own");
        callers.raise();
        const delivery::Registration registered = delivery::registerNativeDelivery(
            env, "com/quarvel/toolbox/shared/velmora_bridge/DeliveryProbe", kProbeMethod);
        EXPECT_TRUE(registered) << registered.problem;
        EXPECT_EQ(test_support::takePendingAfterwards(env, callers).pending,
                  "the caller's exception");

        struct Refused {
            const char* className;
            const char* method;
            const char* problemHolds;
        };
        const Refused refusals[] = {
            {"com.quarvel.NoSuchService", kProbeMethod, "com/quarvel/NoSuchService is not found"},
            {kProbeClass, "noSuchMethod", "noSuchMethod(Ljava/lang/String;"},
            {kProbeClass, "deliverThroughHost", "no native method deliverThroughHost"},
        };
        for (const Refused& r : refusals) {
            SCOPED_TRACE(r.problemHolds);
            callers.raise();
            const delivery::Registration refused =
                delivery::registerNativeDelivery(env, r.className, r.method);
            EXPECT_FALSE(refused);
            EXPECT_NE(refused.problem.find(r.problemHolds), std::string::npos) << refused.problem;
            EXPECT_EQ(test_support::takePendingAfterwards(env, callers).pending,
                      "the caller's exception");
        }
        EXPECT_EQ(probe().deliver(env, u"attached", u"from an attached thread"), "");
    });
    EXPECT_EQ(handler.take().size(), 1u);
    EXPECT_FALSE(delivery::registerNativeDelivery(nullptr, kProbeClass, kProbeMethod));
    EXPECT_EQ(delivery::deliverFromJava(nullptr, nullptr, nullptr).outcome, Outcome::refused);
}

} // namespace
} // namespace velmora_bridge::test
