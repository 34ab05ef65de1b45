package com.quarvel.toolbox.shared.velmora_bridge;

import java.util.Arrays;
import org.eclipse.jetty.util.ajax.JSON;

/**
 * Why the service keeps its own Json rather than the JSON library that Debian packages beside
 * Jetty (jetty9-util-ajax.jar, org.eclipse.jetty.util.ajax.JSON, in libjetty9-java): the limits
 * the service needs of what a client sends, tried on both. A client's text must be refused, not
 * taken, when it nests deeper than the service allows (a 64 KiB body of "[" is 65,536 levels, and
 * a parser that recurses per level ends its thread's stack on it), and when a string holds a raw
 * control character (a "value" that JSON.parse in every page would then refuse, so that one
 * client could break every page's stream); and the writer's output must stay as the wire has it:
 * U+2028 and U+2029 escaped, an unpaired surrogate written as U+FFFD. Each case prints what the
 * library does beside what the service needs; the test fails when the service's own Json misses
 * a limit, and also when the library no longer misses any, so that the choice is made again.
 */
final class JsonLibraryLimitsTest {
    private static int failures;
    private static int libraryMisses;

    public static void main(String[] args) {
        char[] open = new char[65_536];
        Arrays.fill(open, '[');
        String deep = new String(open);
        String deepObject = "{\"channel\":\"c\",\"message\":" + deep + "}";

        boolean ownRefusesDepth = !Json.isValue(deep) && refusesObject(deepObject);
        boolean libraryRefusesDepth = libraryRefuses(deep);
        report("nesting 65,536 levels deep is refused", ownRefusesDepth, libraryRefusesDepth);

        String control = "{\"channel\":\"c\",\"message\":\"a\u0000b\u001bc\"}";
        boolean ownRefusesControl = refusesObject(control) && !Json.isValue("\"\u0007\"");
        boolean libraryRefusesControl = libraryRefuses(control) && libraryRefuses("\"\u0007\"");
        report("a raw control character in a string is refused", ownRefusesControl,
                libraryRefusesControl);

        String text = "a\u2028b\u2029c\uD800d";
        StringBuilder own = new StringBuilder();
        Json.quote(own, text);
        String wanted = "\"a\\u2028b\\u2029c\uFFFDd\"";
        String library = JSON.toString(text);
        report("U+2028, U+2029 escaped and an unpaired surrogate written as U+FFFD",
                own.toString().equals(wanted), library.equals(wanted));

        if (libraryMisses == 0) {
            System.out.println("FAIL the library meets every limit now: use it in place of Json");
            ++failures;
        }
        System.exit(failures == 0 ? 0 : 1);
    }

    private static boolean refusesObject(String text) {
        try {
            Json.parseObject(text);
            return false;
        } catch (Json.ParseException e) {
            return true;
        }
    }

    // Whether Jetty's parser refuses the text with an error of its own (IllegalStateException);
    // taking it, or ending in a StackOverflowError, is not refusing it.
    private static boolean libraryRefuses(String text) {
        try {
            JSON.parse(text);
            System.out.println("     the library took it");
            return false;
        } catch (StackOverflowError e) {
            System.out.println("     the library ended its thread's stack: StackOverflowError");
            return false;
        } catch (RuntimeException e) {
            return true;
        }
    }

    private static void report(String limit, boolean own, boolean library) {
        if (!library) {
            ++libraryMisses;
        }
        if (!own) {
            ++failures;
        }
        System.out.println((own ? "ok   " : "FAIL ") + limit + ": the service's Json "
                + (own ? "does" : "does not") + ", Jetty's JSON " + (library ? "does" : "does not"));
    }
}
