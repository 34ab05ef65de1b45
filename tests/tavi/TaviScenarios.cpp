// Situations that can happen only once in a process: no JVM at all, a destroyed JVM, and the ways a
// process with a JVM can end. The first argument names the scenario; CTest runs each in its own
// process. The line "tavi scenario passed: <name>" is written by the exit handler that runs last,
// so a crash or a hang anywhere before it, the other exit handlers and the thread clean-up
// included, fails the scenario. libjvm.so is not linked: scenarios that need a JVM load it with
// RTLD_LOCAL, so the library under test must find it by its file name.

#include "ScenarioLauncher.h"

#include <tavi/tavi.h>

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* g_scenario = "?";

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "tavi scenario failed: %s: %s\n", g_scenario, what);
    std::fflush(stderr);
    _exit(1);
}

void require(bool condition, const char* what) {
    if (!condition) {
        fail(what);
    }
}

void writePassed() {
    const std::string line = std::string("tavi scenario passed: ") + g_scenario + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) {
        _exit(1);
    }
}

// --- The JVM, loaded and created by hand -------------------------------------------------------

using CreateJavaVMFunction = jint (*)(JavaVM**, void**, void*);
using GetCreatedJavaVMsFunction = jint (*)(JavaVM**, jsize, jsize*);

void* g_jvmLibrary = nullptr;
JavaVM* g_vm = nullptr;

void loadJvmLibrary() {
    g_jvmLibrary = dlopen(TAVI_TEST_LIBJVM, RTLD_NOW | RTLD_LOCAL);
    require(g_jvmLibrary != nullptr, "cannot load libjvm.so");
}

jsize createdJavaVMCount() {
    auto getCreated =
        reinterpret_cast<GetCreatedJavaVMsFunction>(dlsym(g_jvmLibrary, "JNI_GetCreatedJavaVMs"));
    require(getCreated != nullptr, "no JNI_GetCreatedJavaVMs");
    JavaVM* vm = nullptr;
    jsize count = -1;
    require(getCreated(&vm, 1, &count) == JNI_OK, "JNI_GetCreatedJavaVMs failed");
    return count;
}

JNIEnv* createJavaVM() {
    loadJvmLibrary();
    auto create = reinterpret_cast<CreateJavaVMFunction>(dlsym(g_jvmLibrary, "JNI_CreateJavaVM"));
    require(create != nullptr, "no JNI_CreateJavaVM");
    char checkJni[] = "-Xcheck:jni";
    char serialGc[] = "-XX:+UseSerialGC";
    char noPerfData[] = "-XX:-UsePerfData";
    JavaVMOption options[] = {{checkJni, nullptr}, {serialGc, nullptr}, {noPerfData, nullptr}};
    JavaVMInitArgs arguments{};
    arguments.version = JNI_VERSION_1_8;
    arguments.nOptions = 3;
    arguments.options = options;
    JNIEnv* env = nullptr;
    require(create(&g_vm, reinterpret_cast<void**>(&env), &arguments) == JNI_OK,
            "JNI_CreateJavaVM failed");
    return env;
}

// A global reference to a new Java string, made on the main thread.
jobject newGlobalString(JNIEnv* env, const char* text) {
    jstring local = env->NewStringUTF(text);
    require(local != nullptr && !env->ExceptionCheck(), "NewStringUTF failed");
    jobject global = env->NewGlobalRef(local);
    env->DeleteLocalRef(local);
    require(global != nullptr, "NewGlobalRef failed");
    return global;
}

// --- Exit handlers -------------------------------------------------------------------------------

jobject g_releasedAtExit = nullptr;
bool g_releaseOffMainThread = false; // the release must run on another thread than main
pthread_t g_mainThread;

void releaseAtExit() {
    if (g_releaseOffMainThread && pthread_equal(pthread_self(), g_mainThread)) {
        fail("the exit handlers ran on the main thread");
    }
    tavi::detail::safeGlobalRefDelete(g_releasedAtExit);
}

// Registered first, so it runs after every other exit handler; the release is registered second,
// as the bridge registers its own at its first use.
void registerExitHandlers(jobject releasedAtExit) {
    require(std::atexit(writePassed) == 0, "atexit failed");
    g_releasedAtExit = releasedAtExit;
    require(std::atexit(releaseAtExit) == 0, "atexit failed");
}

// --- Scenarios -----------------------------------------------------------------------------------

// What every operation gives without a running JVM. The class handed in cannot have come from a
// JVM; the library must not touch it.
void requireNoJava(jobject unusableReference) {
    {
        tavi::JavaGuard outer("tavi-scenario");
        require(outer.env() == nullptr, "guard without JVM has an environment");
        tavi::JavaGuard inner("tavi-scenario-inner");
        require(inner.env() == nullptr, "nested guard without JVM has an environment");
    }
    tavi::JVMShutdownGuard shutdownGuard;
    require(!shutdownGuard.JVMRunning(), "JVMRunning without JVM");
    require(tavi::dexoFindClass("java.lang.String") == nullptr, "class found without JVM");
    require(tavi::dexoGetStaticMethod(static_cast<jclass>(unusableReference), "valueOf",
                                      "(I)Ljava/lang/String;") == nullptr,
            "method found without JVM");
    require(tavi::dexoCreateStringNative(nullptr, "text") == nullptr, "string without JVM");
    require(tavi::dexoCreateStringFromUString(nullptr, u"text") == nullptr, "string without JVM");
    tavi::detail::safeGlobalRefDelete(nullptr);
    tavi::detail::safeGlobalRefDelete(unusableReference);
}

void noJvmLoaded() {
    require(dlopen("libjvm.so", RTLD_NOLOAD | RTLD_LAZY) == nullptr, "libjvm.so is loaded");
    static char notAReference;
    requireNoJava(reinterpret_cast<jobject>(&notAReference));
    registerExitHandlers(reinterpret_cast<jobject>(&notAReference));
}

void noJvmCreated() {
    loadJvmLibrary();
    require(createdJavaVMCount() == 0, "a JVM exists");
    static char notAReference;
    requireNoJava(reinterpret_cast<jobject>(&notAReference));
    registerExitHandlers(reinterpret_cast<jobject>(&notAReference));
}

// The JVM is destroyed while a daemon thread that a guard attached is still alive; that thread
// then opens a guard again and ends, and a global reference is released both right after the
// destruction and at exit. Both threads opened guards before, so the library has kept the JVM:
// its guards must still see that it is gone.
void destroyedJvm() {
    JNIEnv* env = createJavaVM();
    {
        tavi::JVMShutdownGuard shutdownGuard;
        require(shutdownGuard.JVMRunning(), "JVMRunning false with a JVM");
        tavi::JavaGuard guard("tavi-scenario");
        require(guard.env() == env, "guard on the creating thread has another environment");
    }
    jobject releasedNow = newGlobalString(env, "released after DestroyJavaVM");
    jobject releasedAtExit = newGlobalString(env, "released at exit");

    std::mutex mutex;
    std::condition_variable changed;
    bool attached = false;
    bool destroyed = false;
    bool guardAfterDestroyHadEnv = true;
    std::thread daemon([&] {
        {
            tavi::JavaGuard guard("tavi-scenario-daemon");
            require(guard.env() != nullptr, "daemon thread got no environment");
        }
        std::unique_lock<std::mutex> lock(mutex);
        attached = true;
        changed.notify_all();
        changed.wait(lock, [&] { return destroyed; });
        tavi::JavaGuard guard("tavi-scenario-daemon");
        guardAfterDestroyHadEnv = guard.env() != nullptr;
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return attached; });
    }

    require(g_vm->DestroyJavaVM() == JNI_OK, "DestroyJavaVM failed");
    require(createdJavaVMCount() == 0, "JNI_GetCreatedJavaVMs still reports a JVM");
    requireNoJava(releasedNow);
    {
        std::lock_guard<std::mutex> lock(mutex);
        destroyed = true;
        changed.notify_all();
    }
    daemon.join();
    require(!guardAfterDestroyHadEnv, "guard after DestroyJavaVM has an environment");
    registerExitHandlers(releasedAtExit);
}

// The process ends by returning from main, on the thread that created the JVM.
void exitOnMainThread() {
    JNIEnv* env = createJavaVM();
    registerExitHandlers(newGlobalString(env, "released at exit"));
}

enum class ExitingThread { Unattached, AttachedByGuard, AttachedByApplication };

// A native thread calls exit() while the JVM runs and the main thread waits for it.
void exitFromNativeThread(ExitingThread kind) {
    JNIEnv* env = createJavaVM();
    registerExitHandlers(newGlobalString(env, "released at exit"));
    std::thread exiting([kind] {
        switch (kind) {
        case ExitingThread::Unattached:
            std::exit(0);
        case ExitingThread::AttachedByGuard: {
            tavi::JavaGuard guard("tavi-scenario-exit");
            require(guard.env() != nullptr, "guard got no environment");
            std::exit(0);
        }
        case ExitingThread::AttachedByApplication: {
            void* threadEnv = nullptr;
            require(g_vm->AttachCurrentThread(&threadEnv, nullptr) == JNI_OK, "attach failed");
            std::exit(0);
        }
        }
    });
    exiting.join();
    fail("exit() returned");
}

// Java calls System.exit: the JVM runs the exit handlers on its own VM thread, which is not a Java
// thread and cannot be attached.
void systemExit() {
    JNIEnv* env = createJavaVM();
    registerExitHandlers(newGlobalString(env, "released at exit"));
    g_releaseOffMainThread = true;
    jclass system = env->FindClass("java/lang/System");
    require(system != nullptr, "no java.lang.System");
    jmethodID exit = env->GetStaticMethodID(system, "exit", "(I)V");
    require(exit != nullptr, "no System.exit");
    env->CallStaticVoidMethod(system, exit, jint{0});
    fail("System.exit returned");
}

const std::vector<velmora_bridge::test_support::Scenario> kScenarios = {
    {"no_jvm_loaded", noJvmLoaded},
    {"no_jvm_created", noJvmCreated},
    {"destroyed_jvm", destroyedJvm},
    {"exit_on_main_thread", exitOnMainThread},
    {"exit_from_unattached_thread", [] { exitFromNativeThread(ExitingThread::Unattached); }},
    {"exit_from_guarded_thread", [] { exitFromNativeThread(ExitingThread::AttachedByGuard); }},
    {"exit_from_application_thread",
     [] { exitFromNativeThread(ExitingThread::AttachedByApplication); }},
    {"system_exit", systemExit},
};

} // namespace

// Runs the scenario in this process: CTest starts a fresh one for each.
int main(int argc, char** argv) {
    g_mainThread = pthread_self();
    const velmora_bridge::test_support::Scenario* scenario =
        velmora_bridge::test_support::findScenario(kScenarios, argc == 2 ? argv[1] : nullptr);
    if (scenario == nullptr) {
        return velmora_bridge::test_support::printUsage(argv[0], "<scenario>", kScenarios);
    }
    g_scenario = scenario->name;
    scenario->run();
    return 0;
}
