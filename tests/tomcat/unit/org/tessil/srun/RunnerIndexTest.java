package org.tessil.srun;

/**
 * The runner index in a session id, both ways, against the module's own
 * reading of it: six bits a character from "a-z A-Z 0-9 _ /", the first
 * character least significant. Exits non-zero on the first wrong case.
 */
public final class RunnerIndexTest {

    private RunnerIndexTest() {
    }

    public static void main(String[] args) {
        Object[][] decoded = {
            {"baa", 1}, {"aba", 64}, {"0aa", 52}, {"aaa", 0}, {"/aa", 63}, {"_aa", 62},
            {"///", RunnerIndex.LIMIT - 1}, {"baaXYZ", 1}, {"a-b", -1}, {"ab", -1}, {"", -1},
            {"a.a", -1}, {null, -1},
        };
        for (Object[] c : decoded) {
            check("decode " + c[0], RunnerIndex.decode((String) c[0]), (Integer) c[1]);
        }
        int[] indexes = {0, 1, 2, 25, 26, 51, 52, 61, 62, 63, 64, 4095, 4096, RunnerIndex.LIMIT - 1};
        for (int index : indexes) {
            String text = RunnerIndex.encode(index);
            check("length of encode " + index, text.length(), 3);
            check("decode(encode " + index + ")", RunnerIndex.decode(text), index);
        }
        for (int bad : new int[] {-1, RunnerIndex.LIMIT}) {
            try {
                RunnerIndex.encode(bad);
                fail("encode " + bad + " was accepted");
            } catch (IllegalArgumentException expected) {
                // refused, as it must be
            }
        }
        // A session made in a request carries that request's index; outside
        // one, the configured index; without either, a plain id.
        SrunSessionIdGenerator generator = new SrunSessionIdGenerator();
        check("length of a plain id", generator.generateSessionId().length(), 32);
        generator.setRunnerIndex(5);
        check("length of an id with an index", generator.generateSessionId().length(), 35);
        check("configured index", RunnerIndex.decode(generator.generateSessionId()), 5);
        Integer before = RunnerIndex.handOver(64);
        try {
            check("request's index", RunnerIndex.decode(generator.generateSessionId()), 64);
        } finally {
            RunnerIndex.takeBack(before);
        }
        check("after the request", RunnerIndex.decode(generator.generateSessionId()), 5);
        System.out.println("runner index: all cases right");
    }

    private static void check(String what, int got, int want) {
        if (got != want) {
            fail(what + ": got " + got + ", want " + want);
        }
    }

    private static void fail(String message) {
        System.err.println("FAILED: " + message);
        System.exit(1);
    }
}
