// A native program that uses the bridge as the host application does: it runs a JVM with the
// example publish/subscribe service on its class path, subscribes handlers, publishes narrow,
// UTF-16 and JSON payloads from the main thread and from a native thread, unsubscribes, and shows
// what the Java side received and what the registry holds.
//
// Usage: velmora_demo [class path of the example service]

#include <velmora_bridge/JSONObject.h>
#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/MessageHandlerRegistry.h>

#include <jni.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

namespace velmora_bridge {

// The application defines its handlers; the bridge only stores pointers to them.
class MessageHandler {
public:
    explicit MessageHandler(std::string name) : m_name(std::move(name)) {}
    const std::string& name() const { return m_name; }

private:
    std::string m_name;
};

} // namespace velmora_bridge

namespace {

using velmora_bridge::JavaInterfaceToWeb;
using velmora_bridge::MessageHandler;
using velmora_bridge::MessageHandlerRegistry;

constexpr const char* kServiceClass = "com/quarvel/toolbox/shared/velmora_bridge/ServerPubSub";

// Gives true, after printing and clearing it, when the last JNI call raised a Java exception.
bool failed(JNIEnv* env) {
    if (env->ExceptionCheck() == JNI_FALSE) {
        return false;
    }
    env->ExceptionDescribe();
    return true;
}

// Asks the example service what it has seen, through plain JNI on the main thread.
void showJavaSide(JNIEnv* env) {
    jclass service = env->FindClass(kServiceClass);
    if (failed(env)) {
        return;
    }
    jmethodID channelsMethod =
        env->GetStaticMethodID(service, "subscribedChannels", "()Ljava/lang/String;");
    if (failed(env)) {
        return;
    }
    jmethodID countMethod = env->GetStaticMethodID(service, "publishedCount", "()J");
    if (failed(env)) {
        return;
    }
    auto channels = static_cast<jstring>(env->CallStaticObjectMethod(service, channelsMethod));
    if (failed(env)) {
        return;
    }
    const jlong count = env->CallStaticLongMethod(service, countMethod);
    if (failed(env)) {
        return;
    }
    if (const char* chars = env->GetStringUTFChars(channels, nullptr)) {
        std::printf("  Java side: subscribed channels {%s}, %lld messages published\n", chars,
                    static_cast<long long>(count));
        env->ReleaseStringUTFChars(channels, chars);
    }
    env->DeleteLocalRef(channels);
    env->DeleteLocalRef(service);
}

void showRegistry(const char* const* channels, std::size_t count) {
    const MessageHandlerRegistry* registry = MessageHandlerRegistry::getInstance();
    for (std::size_t i = 0; i < count; ++i) {
        const auto& entry = registry->getChannelHandler(channels[i]);
        if (entry.handler != nullptr) {
            std::printf("  registry: \"%s\" -> handler %s, flag %s\n", channels[i],
                        entry.handler->name().c_str(), entry.subscriptionFlag ? "true" : "false");
        } else {
            std::printf("  registry: \"%s\" -> no handler\n", channels[i]);
        }
    }
}

void step(const char* text) {
    std::printf("\n== %s\n", text);
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 2) {
        std::fprintf(stderr, "usage: %s [class path of the example service]\n", argv[0]);
        return 2;
    }

    // Line by line, so that what the Java side prints and what this program prints stay in order.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // The host application owns the JVM; the bridge finds the one the process runs.
    std::string classPath =
        std::string("-Djava.class.path=") + (argc == 2 ? argv[1] : VELMORA_DEMO_CLASS_PATH);
    JavaVMOption options[] = {{const_cast<char*>(classPath.c_str()), nullptr},
                              {const_cast<char*>("-Dsun.stdout.encoding=UTF-8"), nullptr},
                              {const_cast<char*>("-Xcheck:jni"), nullptr},
                              {const_cast<char*>("--enable-native-access=ALL-UNNAMED"), nullptr}};
    JavaVMInitArgs vmArgs{};
    vmArgs.version = JNI_VERSION_1_8;
    vmArgs.nOptions = sizeof options / sizeof options[0];
    vmArgs.options = options;
    JavaVM* vm = nullptr;
    JNIEnv* env = nullptr;
    if (JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&env), &vmArgs) != JNI_OK) {
        std::fprintf(stderr, "cannot start the JVM\n");
        return 1;
    }

    MessageHandler chat("chat-window");
    MessageHandler status("status-bar");
    const char* const channels[] = {"demo/chat", "demo/status"};

    step("subscribe two channels (the first call binds the Java class and calls initialize)");
    JavaInterfaceToWeb::subscribe("demo/chat", &chat, true);
    JavaInterfaceToWeb::subscribe("demo/status", &status, false);
    showRegistry(channels, 2);

    step("subscribe demo/chat again with another handler: nothing changes, Java is not called");
    JavaInterfaceToWeb::subscribe("demo/chat", &status, false);
    showRegistry(channels, 1);

    step("publish a narrow UTF-8 message, cleaned first");
    std::string narrow = "Hello from native code:\nC:\\Users\\demo\\report.txt";
    JavaInterfaceToWeb::replaceNewLineAndBackSlash(narrow);
    JavaInterfaceToWeb::publish("demo/chat", narrow, "text/plain");

    step("publish a UTF-16 message");
    JavaInterfaceToWeb::publish("demo/chat",
                                std::u16string(u"Gr\u00fc\u00dfe, \u4e16\u754c \U0001F30D"),
                                "text/plain; charset=utf-16");

    step("publish a JSON payload");
    velmora_bridge::JSONObject payload;
    payload.set("user", std::string("demo"));
    payload.set("online", true);
    payload.set("unread", 3);
    std::ostringstream json;
    payload.stringify(json, 0);
    JavaInterfaceToWeb::publish("demo/status", json.str(), "application/json");

    step("publish from a native thread that the JVM does not know yet");
    std::thread worker(
        [] { JavaInterfaceToWeb::publish("demo/status", "from a worker thread", "text/plain"); });
    worker.join();

    step("what the Java side and the registry hold now");
    showJavaSide(env);
    showRegistry(channels, 2);

    step("unsubscribe demo/status (the Java side gets the flag recorded with it)");
    JavaInterfaceToWeb::unsubscribe("demo/status");
    showJavaSide(env);
    showRegistry(channels, 2);

    JavaInterfaceToWeb::unsubscribe("demo/chat");
    vm->DestroyJavaVM();
    std::printf("\ndone\n");
    return 0;
}
