#ifndef VELMORA_BRIDGE_TESTING_GOOGLE_TEST_H
#define VELMORA_BRIDGE_TESTING_GOOGLE_TEST_H

/// \file
/// The test kit for test programs on GoogleTest and GoogleMock. Header-only: the kit's library does
/// not depend on GoogleTest; a program that includes this links GTest::gmock (or gmock_main).
///
///  - ServiceKitEnvironment starts the process's JVM through the kit once, before the first test,
///    and adopts it when GoogleTest sets the environments up again; register it with
///    `testing::AddGlobalTestEnvironment` (in main, or at namespace scope when the program links
///    gmock_main).
///  - ServiceKitTest, the base of a test fixture, clears the recording when each test's fixture is
///    constructed, so every test sees only its own calls (a derived SetUp may use the kit), and
///    when it is destroyed fails the test that left a Java exception pending on its thread or a
///    channel subscribed, naming it, and undoes that, so the next test does not meet it.
///  - asAssertion and waitForCalls make the kit's checks GoogleTest assertions; the matchers
///    Received, IsPublish, IsSubscribe and IsUnsubscribe check what the service received. A failure
///    of any of them lists the calls that the service received (describeCalls).
///
/// \code
/// EXPECT_THAT(kit().calls(), Received(IsPublish("chat/out", "pong 42")));
/// EXPECT_TRUE(waitForCalls(Received(IsPublish("chat/presence", "alive 3")), 5s));
/// \endcode
///
/// Threads: as the kit's (ServiceKit.h); matchers only read the calls they are given.

#include <velmora_bridge/testing/ServiceKit.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace velmora_bridge::testkit {

/// Starts the test program's JVM with ServiceKit::start(options) before the first test, and gives
/// the kit `deliverToHandler` when one is set. When the kit cannot start, every test is skipped
/// and the program fails with the kit's KitError text.
class ServiceKitEnvironment : public ::testing::Environment {
public:
    /// Keeps the options and the delivery function (none when null) for SetUp.
    explicit ServiceKitEnvironment(JvmOptions options = {},
                                   DeliverToHandler deliverToHandler = nullptr)
        : m_options(std::move(options)), m_deliverToHandler(std::move(deliverToHandler)) {}

    /// Starts the kit; GoogleTest calls it before the first test, and again before each repeat
    /// when told to recreate the environments, when the kit adopts the JVM that runs.
    void SetUp() override {
        try {
            ServiceKit& kit =
                ServiceKit::isBound() ? ServiceKit::adopt() : ServiceKit::start(m_options);
            if (m_deliverToHandler) {
                kit.setDeliverToHandler(m_deliverToHandler);
            }
        } catch (const KitError& error) {
            GTEST_FAIL() << "the velmora_bridge test kit did not start: " << error.what();
        }
    }

private:
    JvmOptions m_options;
    DeliverToHandler m_deliverToHandler;
};

/// The base of a fixture whose tests use the kit. Needs a started kit (ServiceKitEnvironment).
///  - Constructing it clears the recording, the misbehaviour requests and the status base
///    (ServiceKit::clear), so each test starts from nothing; a Java exception found pending on
///    the test's thread then (left by code that ran before, outside such a fixture) is taken and
///    fails the test, saying where it came from.
///  - Destroying it, after the test's own fixture and locals are gone, runs
///    ServiceKit::takeLeftBehind: a Java exception left pending on the test's thread, or a channel
///    that Java holds subscribed and did not when the test began, fails the test, naming it, and
///    is undone, so that the next test does not meet it. A test that expects such an exception
///    takes it (kit().takePendingException()).
/// The checks are in the constructor and destructor, not in SetUp and TearDown, so that a derived
/// fixture that forgets its base's cannot lose them.
class ServiceKitTest : public ::testing::Test {
protected:
    /// Clears the recording, after failing the test for a Java exception found pending (above).
    ServiceKitTest() : m_subscribedBefore(kit().subscribedChannels()) {
        if (auto earlier = kit().takePendingException()) {
            failHere("velmora_bridge test kit: a Java exception was pending on the test's thread "
                     "before the test began, left by code that ran before it outside a "
                     "ServiceKitTest: " +
                     *earlier + " (the kit has taken it)");
        }
        kit().clear();
    }

    /// Fails the test for what it left behind, and undoes that (above).
    ~ServiceKitTest() override {
        try {
            const LeftBehind left = kit().takeLeftBehind(m_subscribedBefore);
            if (!left.empty()) {
                failHere(describeLeftBehind(left));
            }
        } catch (const KitError& error) {
            failHere(error.what());
        }
    }

    /// The kit of the test program.
    static ServiceKit& kit() { return ServiceKit::instance(); }

private:
    // A failure at the test's own TEST_F line, where a developer looks, rather than here.
    static void failHere(const std::string& message) {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        if (test != nullptr) {
            ADD_FAILURE_AT(test->file(), test->line()) << message;
        } else {
            ADD_FAILURE() << message;
        }
    }

    std::vector<std::string> m_subscribedBefore;
};

/// The check as an assertion result: success when it held, otherwise a failure with its message
/// (what was expected, the calls and the status changes). For EXPECT_TRUE(asAssertion(...)).
inline ::testing::AssertionResult asAssertion(const Check& check) {
    if (check) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << check.message();
}

/// Prints a call as describeCall does, in GoogleTest's messages.
inline void PrintTo(const ServiceCall& call, std::ostream* out) {
    *out << describeCall(call);
}

/// Prints calls as their number and describeCalls' lines, so that any matcher of calls (Received,
/// or e.g. `testing::ElementsAre`, `testing::IsEmpty`) lists in its failure what was received.
inline void PrintTo(const std::vector<ServiceCall>& calls, std::ostream* out) {
    *out << calls.size() << (calls.size() == 1 ? " call" : " calls") << ":\n"
         << describeCalls(calls);
}

/// Prints the method's name.
inline void PrintTo(ServiceMethod method, std::ostream* out) {
    *out << serviceMethodName(method);
}

namespace detail {

// A matcher of one part of a call, or of none when the part was left out (no std::optional, which
// makes GCC warn of a matcher that may be used uninitialised).
template <typename T> struct Part {
    bool given;
    ::testing::Matcher<T> matcher;

    bool matches(T value) const { return !given || matcher.Matches(value); }
    void describe(std::ostream* out, const char* name) const {
        if (given) {
            *out << ", " << name << " ";
            matcher.DescribeTo(out);
        }
    }
};

template <typename T> Part<T> leftOut() {
    return {false, ::testing::A<T>()};
}

template <typename T> Part<T> given(::testing::Matcher<T> matcher) {
    return {true, std::move(matcher)};
}

using Text = ::testing::Matcher<const std::string&>;
using TextPart = Part<const std::string&>;
using FlagPart = Part<bool>;

// A matcher of one call: its method, its channel, and whichever of its other texts and its flag
// are given.
class CallMatcher : public ::testing::MatcherInterface<const ServiceCall&> {
public:
    CallMatcher(ServiceMethod method, Text channel, TextPart message, TextPart extra, FlagPart flag)
        : m_method(method), m_channel(std::move(channel)), m_message(std::move(message)),
          m_extra(std::move(extra)), m_flag(std::move(flag)) {}

    bool MatchAndExplain(const ServiceCall& call,
                         ::testing::MatchResultListener* /*listener*/) const override {
        return call.method == m_method && m_channel.Matches(call.channelUtf8()) &&
               m_message.matches(call.messageUtf8()) && m_extra.matches(call.extraUtf8()) &&
               m_flag.matches(call.subscriptionFlag);
    }

    void DescribeTo(std::ostream* out) const override {
        *out << "a " << serviceMethodName(m_method) << " whose channel ";
        m_channel.DescribeTo(out);
        m_message.describe(out, "message");
        m_extra.describe(out, "third text");
        m_flag.describe(out, "flag");
    }

    void DescribeNegationTo(std::ostream* out) const override {
        *out << "not ";
        DescribeTo(out);
    }

private:
    ServiceMethod m_method;
    Text m_channel;
    TextPart m_message;
    TextPart m_extra;
    FlagPart m_flag;
};

// A matcher of the calls received: how many of them match a call matcher.
class ReceivedMatcher : public ::testing::MatcherInterface<const std::vector<ServiceCall>&> {
public:
    ReceivedMatcher(::testing::Matcher<const ServiceCall&> call, Part<std::size_t> count)
        : m_call(std::move(call)), m_count(std::move(count)) {}

    bool MatchAndExplain(const std::vector<ServiceCall>& calls,
                         ::testing::MatchResultListener* listener) const override {
        std::size_t matching = 0;
        for (const ServiceCall& call : calls) {
            matching += m_call.Matches(call) ? 1 : 0;
        }
        const bool held = m_count.given ? m_count.matcher.Matches(matching) : matching > 0;
        // The calls themselves are printed as the value (PrintTo).
        *listener << "of which " << matching << " match";
        return held;
    }

    void DescribeTo(std::ostream* out) const override { describe(out, "holds"); }

    void DescribeNegationTo(std::ostream* out) const override { describe(out, "does not hold"); }

private:
    void describe(std::ostream* out, const char* verb) const {
        if (m_count.given) {
            *out << verb << " calls that are ";
            m_call.DescribeTo(out);
            *out << ", and the number of them ";
            m_count.matcher.DescribeTo(out);
        } else {
            *out << verb << " a call that is ";
            m_call.DescribeTo(out);
        }
    }

    ::testing::Matcher<const ServiceCall&> m_call;
    Part<std::size_t> m_count;
};

inline ::testing::Matcher<const ServiceCall&>
callMatcher(ServiceMethod method, Text channel, TextPart message, TextPart extra, FlagPart flag) {
    return ::testing::MakeMatcher(new CallMatcher(method, std::move(channel), std::move(message),
                                                  std::move(extra), std::move(flag)));
}

// A subscribe or unsubscribe, which carry no other texts.
inline ::testing::Matcher<const ServiceCall&> subscription(ServiceMethod method, Text channel,
                                                           FlagPart flag) {
    return callMatcher(method, std::move(channel), leftOut<const std::string&>(),
                       leftOut<const std::string&>(), std::move(flag));
}

} // namespace detail

/// Matches a publish whose channel (as UTF-8, a lone surrogate as U+FFFD) matches `channel`, and
/// whose message and third text match the matchers given (any text when left out). A text matcher
/// may be a string, or a matcher of one such as `testing::StartsWith("pong")`.
inline ::testing::Matcher<const ServiceCall&> IsPublish(detail::Text channel) {
    return detail::callMatcher(ServiceMethod::publish, std::move(channel),
                               detail::leftOut<const std::string&>(),
                               detail::leftOut<const std::string&>(), detail::leftOut<bool>());
}
/// As IsPublish(channel), and the message matches `message`.
inline ::testing::Matcher<const ServiceCall&> IsPublish(detail::Text channel,
                                                        detail::Text message) {
    return detail::callMatcher(ServiceMethod::publish, std::move(channel),
                               detail::given(std::move(message)),
                               detail::leftOut<const std::string&>(), detail::leftOut<bool>());
}
/// As IsPublish(channel, message), and the third text matches `extra`.
inline ::testing::Matcher<const ServiceCall&> IsPublish(detail::Text channel, detail::Text message,
                                                        detail::Text extra) {
    return detail::callMatcher(ServiceMethod::publish, std::move(channel),
                               detail::given(std::move(message)), detail::given(std::move(extra)),
                               detail::leftOut<bool>());
}

/// Matches a subscribe of the channel, with any flag.
inline ::testing::Matcher<const ServiceCall&> IsSubscribe(detail::Text channel) {
    return detail::subscription(ServiceMethod::subscribe, std::move(channel),
                                detail::leftOut<bool>());
}
/// Matches a subscribe of the channel whose flag matches `flag`.
inline ::testing::Matcher<const ServiceCall&> IsSubscribe(detail::Text channel,
                                                          ::testing::Matcher<bool> flag) {
    return detail::subscription(ServiceMethod::subscribe, std::move(channel),
                                detail::given(std::move(flag)));
}

/// Matches an unsubscribe of the channel, with any flag.
inline ::testing::Matcher<const ServiceCall&> IsUnsubscribe(detail::Text channel) {
    return detail::subscription(ServiceMethod::unsubscribe, std::move(channel),
                                detail::leftOut<bool>());
}
/// Matches an unsubscribe of the channel whose flag matches `flag`.
inline ::testing::Matcher<const ServiceCall&> IsUnsubscribe(detail::Text channel,
                                                            ::testing::Matcher<bool> flag) {
    return detail::subscription(ServiceMethod::unsubscribe, std::move(channel),
                                detail::given(std::move(flag)));
}

/// Matches calls (ServiceKit::calls()) that hold at least one call that `call` matches. A failure
/// lists every call received (PrintTo).
inline ::testing::Matcher<const std::vector<ServiceCall>&>
Received(::testing::Matcher<const ServiceCall&> call) {
    return ::testing::MakeMatcher(
        new detail::ReceivedMatcher(std::move(call), detail::leftOut<std::size_t>()));
}
/// Matches calls that hold a number of calls that `call` matches which `count` matches (a number,
/// or e.g. `testing::Ge(3u)`).
inline ::testing::Matcher<const std::vector<ServiceCall>&>
Received(::testing::Matcher<const ServiceCall&> call, ::testing::Matcher<std::size_t> count) {
    return ::testing::MakeMatcher(
        new detail::ReceivedMatcher(std::move(call), detail::given(std::move(count))));
}

/// Waits, as ServiceKit::waitFor does, until the calls received since the last clear match
/// `calls`, for code that calls the service from its own threads, up to `timeout` (kDefaultWait
/// when left out). A failure says what was awaited and lists the calls and the status changes so
/// far. For EXPECT_TRUE(waitForCalls(...)).
inline ::testing::AssertionResult
waitForCalls(const ::testing::Matcher<const std::vector<ServiceCall>&>& calls,
             std::chrono::milliseconds timeout = kDefaultWait) {
    std::ostringstream what;
    what << "the calls received to match: ";
    calls.DescribeTo(&what);
    return asAssertion(ServiceKit::instance().waitFor(
        [&calls](const std::vector<ServiceCall>& received) { return calls.Matches(received); },
        timeout, what.str()));
}

} // namespace velmora_bridge::testkit

#endif
