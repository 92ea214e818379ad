package org.tessil.srun;

import java.util.regex.Pattern;
import java.util.regex.PatternSyntaxException;

/**
 * Which of the web server's environment variables become request
 * attributes: those the operator's pattern admits, never one of a name the
 * Servlet API or a container keeps for itself, whose values the
 * container trusts as its own (a certificate chain, our runner index).
 */
final class Environment {

    /** What mod_ssl sets with {@code SSLOptions +StdEnvVars}, and the HTTPS flag. */
    static final String DEFAULT_PATTERN = "HTTPS|SSL_[A-Z0-9_]+";

    private static final String[] RESERVED = {
        "java.", "javax.", "jakarta.", "sun.", "com.sun.", "oracle.", "com.oracle.", "org.apache.", "org.tessil.",
    };

    private Environment() {
    }

    /** The pattern, or an IllegalArgumentException that says what is wrong with it. */
    static Pattern compile(String pattern) {
        try {
            return Pattern.compile(pattern);
        } catch (PatternSyntaxException e) {
            throw new IllegalArgumentException("srun: allowedEnvironmentPattern [" + pattern
                    + "] is not a regular expression: " + e.getDescription(), e);
        }
    }

    static boolean reserved(String name) {
        for (String prefix : RESERVED) {
            if (name.startsWith(prefix)) {
                return true;
            }
        }
        return false;
    }

    static boolean admitted(Pattern pattern, String name) {
        return !reserved(name) && pattern.matcher(name).matches();
    }
}
