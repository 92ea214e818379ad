package org.tessil.srun;

/**
 * The runner index in a session id's first three characters, six bits each,
 * the first character least significant, as the web server's module decodes
 * it to send a session back to the runner that made it.
 */
public final class RunnerIndex {

    private static final String DIGITS =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_/";
    /** Three characters of six bits. */
    public static final int LIMIT = 1 << 18;

    /** The index the web server gave the request this thread serves. */
    private static final ThreadLocal<Integer> CURRENT = new ThreadLocal<>();

    private RunnerIndex() {
    }

    public static String encode(int index) {
        if (index < 0 || index >= LIMIT) {
            throw new IllegalArgumentException("runner index " + index + " is not in 0.." + (LIMIT - 1));
        }
        char[] text = new char[3];
        for (int i = 0; i < 3; i++) {
            text[i] = DIGITS.charAt(index & 63);
            index >>>= 6;
        }
        return new String(text);
    }

    /** The index the first three characters name, or -1. */
    public static int decode(CharSequence text) {
        if (text == null || text.length() < 3) {
            return -1;
        }
        int value = 0;
        for (int i = 2; i >= 0; i--) {
            int digit = DIGITS.indexOf(text.charAt(i));
            if (digit < 0) {
                return -1;
            }
            value = value * 64 + digit;
        }
        return value;
    }

    static void enter(int index) {
        if (index >= 0) {
            CURRENT.set(Integer.valueOf(index));
        } else {
            CURRENT.remove();
        }
    }

    static void leave() {
        CURRENT.remove();
    }

    /** The index of the request in progress on this thread, or -1. */
    public static int current() {
        Integer index = CURRENT.get();
        return index == null ? -1 : index.intValue();
    }
}
