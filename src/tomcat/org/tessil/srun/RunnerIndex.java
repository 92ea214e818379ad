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

    /**
     * The index for a session the call in progress on this thread makes.
     * Tomcat asks the id generator for an id with nothing of the request
     * that wants the session, so the request hands its index over here for
     * the length of that one call, on whatever thread makes it, and takes it
     * back after (see SrunSessionValve).
     */
    private static final ThreadLocal<Integer> HANDED_OVER = new ThreadLocal<>();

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

    /** The index the web server gave a request, or -1. */
    static int of(org.apache.coyote.Request request) {
        Object index = request.getAttribute(RequestHead.RUNNER_INDEX_ATTRIBUTE);
        return index instanceof Integer ? ((Integer) index).intValue() : -1;
    }

    /**
     * Hands index (none when below 0) over to the calls that follow on this
     * thread: what was handed over before, for takeBack.
     */
    static Integer handOver(int index) {
        Integer before = HANDED_OVER.get();
        if (index >= 0) {
            HANDED_OVER.set(Integer.valueOf(index));
        }
        return before;
    }

    /** Set, not removed, when nothing was before: a pool thread's next request finds its entry. */
    static void takeBack(Integer before) {
        HANDED_OVER.set(before);
    }

    /** The index handed over to the call in progress on this thread, or -1. */
    static int handedOver() {
        Integer index = HANDED_OVER.get();
        return index == null ? -1 : index.intValue();
    }
}
