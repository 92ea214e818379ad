package org.tessil.srun;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.HexFormat;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;
import java.util.logging.Handler;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import java.util.logging.Logger;
import java.util.stream.Stream;

import jakarta.servlet.AsyncContext;
import jakarta.servlet.ReadListener;
import jakarta.servlet.ServletException;
import jakarta.servlet.ServletInputStream;
import jakarta.servlet.ServletOutputStream;
import jakarta.servlet.http.HttpUpgradeHandler;
import jakarta.servlet.http.WebConnection;
import jakarta.servlet.http.HttpServlet;
import jakarta.servlet.http.HttpServletRequest;
import jakarta.servlet.http.HttpServletResponse;

import org.apache.catalina.Context;
import org.apache.catalina.LifecycleState;
import org.apache.catalina.Wrapper;
import org.apache.catalina.connector.Connector;
import org.apache.catalina.core.StandardHost;
import org.apache.catalina.session.StandardManager;
import org.apache.catalina.startup.Tomcat;
import org.tessil.testapp.BodyServlet;
import org.tessil.testapp.FactsServlet;
import org.tessil.testapp.IgnoreServlet;
import org.tessil.testapp.SlowServlet;

/**
 * The connector inside an embedded Tomcat, driven packet by packet by a
 * client of our own: what the application sees of a request, bodies both
 * ways, each kind of bad input, and the runner index of a session made off
 * the request's thread. Prints one line a case; exits non-zero when any fails.
 */
public final class ConnectorTest {

    private static final int TIMEOUT_MS = 1500;
    private static final String PATTERN = "HTTPS|SSL_[A-Z0-9_]+|TESSIL_[A-Z]+";
    /** Log lines of the connector and any record that carries an exception. */
    private static final List<LogRecord> LOG = new ArrayList<>();
    private static final ExecutorService OWN_EXECUTOR = Executors.newSingleThreadExecutor();

    private static int port;
    private static int trustingPort;
    /** A connector without a secret, on a port only the web servers would reach. */
    private static int openPort;
    /** What the operator adds to the trusting connector's load. */
    private static final int ADDED_LOAD = 300;
    private static int passed;
    private static final List<String> failed = new ArrayList<>();

    private ConnectorTest() {
    }

    public static void main(String[] args) throws Exception {
        captureLog();
        Path base = Files.createTempDirectory("tessil-connector-test");
        Tomcat tomcat = start(base);
        try {
            run("request facts", ConnectorTest::requestFacts);
            run("user, auth type and host, both ways of tomcatAuthentication", ConnectorTest::userAndAuthType);
            run("environment after the mark, admitted by the pattern", ConnectorTest::environment);
            run("request body in blocks against the 'A's", ConnectorTest::requestBody);
            run("a large answer in 'D' packets", ConnectorTest::largeAnswer);
            run("exchanges that come in one write are each answered", ConnectorTest::sameWrite);
            run("a flush reaches the web server before the end", ConnectorTest::flush);
            run("a body the application leaves is drained", ConnectorTest::unreadBody);
            run("bad input closes the connection with one log line", ConnectorTest::badInput);
            run("no method, no URI, only 'Z': 400, then 'X'", ConnectorTest::refusals);
            run("a trickle is closed at its time-out", ConnectorTest::trickle);
            run("the index of a session made off the request's thread", ConnectorTest::sessionIndex);
            run("an offered upgrade: the 101, 'U', then raw bytes both ways", ConnectorTest::upgrade);
            run("an upgrade not offered: a plain 501 and one log line", ConnectorTest::upgradeRefused);
            run("no invented length on 1xx, 204 and 304", ConnectorTest::bodilessStatuses);
            run("trailers both ways", ConnectorTest::trailers);
            run("response headers as the application set them, those no header can carry dropped",
                    ConnectorTest::responseHeaders);
            run("a ReadListener reads the body and learns of its end", ConnectorTest::readListener);
            run("the secret, proven once by each connection first", ConnectorTest::secret);
            run("no start without a secret while one is required", ConnectorTest::secretRequired);
            run("each answer reports the load before its end", ConnectorTest::load);
        } finally {
            tomcat.stop();
            tomcat.destroy();
            OWN_EXECUTOR.shutdownNow();
            try (Stream<Path> paths = Files.walk(base)) {
                paths.sorted(Comparator.reverseOrder()).map(Path::toFile).forEach(File::delete);
            }
        }
        System.out.println(passed + " passed, " + failed.size() + " failed");
        System.exit(failed.isEmpty() ? 0 : 1);
    }

    private static Tomcat start(Path base) throws Exception {
        Tomcat tomcat = new Tomcat();
        tomcat.setBaseDir(base.toString());
        Connector connector = connector(true);
        tomcat.setConnector(connector);
        Connector trusting = connector(false);
        trusting.setProperty("addedLoad", String.valueOf(ADDED_LOAD));
        tomcat.getService().addConnector(trusting);
        Connector open = connector(true);
        open.setProperty("secret", "");
        open.setProperty("secretRequired", "false");
        tomcat.getService().addConnector(open);
        Files.createDirectories(base.resolve("app"));
        Context context = tomcat.addContext("/app", base.resolve("app").toString());
        withGenerator(context);
        servlet(context, "facts", new FactsServlet(), "/facts/*");
        servlet(context, "body", new BodyServlet(), "/body");
        servlet(context, "ignore", new IgnoreServlet(), "/ignore");
        servlet(context, "slow", new SlowServlet(), "/slow");
        servlet(context, "flush", new FlushServlet(), "/flush");
        servlet(context, "session", new SessionServlet(), "/session").setAsyncSupported(true);
        servlet(context, "upgrade", new UpgradeServlet(), "/upgrade");
        servlet(context, "status", new StatusServlet(), "/status");
        servlet(context, "trailers", new TrailerServlet(), "/trailers");
        servlet(context, "headers", new HeadersServlet(), "/headers");
        servlet(context, "count", new CountServlet(), "/count").setAsyncSupported(true);
        tomcat.getHost().getPipeline().addValve(new SrunSessionValve());
        // A host whose server.xml predates the valve: its sessions keep the
        // index only on the request's own thread.
        StandardHost plain = new StandardHost();
        plain.setName(PLAIN_HOST);
        plain.setAppBase(base.resolve("plain").toString());
        tomcat.getEngine().addChild(plain);
        Files.createDirectories(base.resolve("plain/app"));
        Context unvalved = tomcat.addContext(plain, "/app", base.resolve("plain/app").toString());
        withGenerator(unvalved);
        servlet(unvalved, "session", new SessionServlet(), "/session").setAsyncSupported(true);
        tomcat.start();
        port = connector.getLocalPort();
        trustingPort = trusting.getLocalPort();
        openPort = open.getLocalPort();
        return tomcat;
    }

    /** The runner index generator, whose own index is 3. */
    private static void withGenerator(Context context) {
        StandardManager manager = new StandardManager();
        SrunSessionIdGenerator generator = new SrunSessionIdGenerator();
        generator.setRunnerIndex(3);
        manager.setSessionIdGenerator(generator);
        context.setManager(manager);
    }

    private static Connector connector(boolean tomcatAuthentication) {
        Connector connector = new Connector(SrunProtocol.class.getName());
        connector.setPort(0);
        connector.setProperty("tomcatAuthentication", String.valueOf(tomcatAuthentication));
        connector.setProperty("allowedEnvironmentPattern", PATTERN);
        connector.setProperty("connectionTimeout", String.valueOf(TIMEOUT_MS));
        connector.setProperty("secret", SrunClient.SECRET);
        connector.setEnableLookups(!tomcatAuthentication);
        return connector;
    }

    private static Wrapper servlet(Context context, String name, HttpServlet servlet, String pattern) {
        Wrapper wrapper = Tomcat.addServlet(context, name, servlet);
        context.addServletMappingDecoded(pattern, name);
        return wrapper;
    }

    private static final String PLAIN_HOST = "plain.example.org";

    private static void secret() throws Exception {
        String right = SrunClient.SECRET;
        String sameLength = right.substring(0, right.length() - 1) + "X";
        byte[] twice = concat(packet('Y', right), head("GET", "/app/facts"));
        // (name, port, secret sent first or null, more before the request, served, log line or null)
        Object[][] cases = {
            {"the right secret", port, right, new byte[0], true, null},
            {"a wrong one of the same length", port, sameLength, new byte[0], false, "a wrong secret"},
            {"a shorter one", port, right.substring(1), new byte[0], false, "a wrong secret"},
            {"a longer one", port, right + "!", new byte[0], false, "a wrong secret"},
            {"an empty one", port, "", new byte[0], false, "a wrong secret"},
            {"none", port, null, new byte[0], false, "no secret before the first request"},
            {"a second one", port, right, twice, false, "a secret after the connection's first packet"},
            {"one where none is set", openPort, right, new byte[0], true, null},
            {"none where none is set", openPort, null, new byte[0], true, null},
        };
        for (Object[] t : cases) {
            String line = (String) t[5];
            int before = line == null ? 0 : lines(line);
            int all = lines("srun: ");
            try (SrunClient c = new SrunClient((Integer) t[1], (String) t[2])) {
                c.add((byte[]) t[3]);
                if ((Boolean) t[4]) {
                    c.head("GET", "/app/facts", null);
                    SrunClient.Answer a = c.exchange(null);
                    check(t[0] + ": served", a.status, "HTTP/1.1 200 OK");
                    // Proven once, the connection serves on without another.
                    SrunClient.Answer again = c.head("GET", "/app/facts", null).exchange(null);
                    check(t[0] + ": served again", again.status, "HTTP/1.1 200 OK");
                } else {
                    c.add(head("GET", "/app/facts")).add('Z').send();
                    check(t[0] + ": closed", c.read() == null, true);
                }
            }
            if (line != null) {
                awaitLines(line, before + 1);
                check(t[0] + ": one log line", lines(line), before + 1);
                check(t[0] + ": names the peer", lastLine(line).contains("connection from 127.0.0.1:"), true);
            } else {
                check(t[0] + ": nothing logged", lines("srun: "), all);
            }
        }
        // A connection that quits after its secret, as the module's probes do, leaves no line.
        int all = lines("srun: ");
        try (SrunClient c = new SrunClient(port)) {
            check("secret and quit: closed", c.add('X').send().read() == null, true);
        }
        check("secret and quit: nothing logged", lines("srun: "), all);
        synchronized (LOG) {
            for (LogRecord r : LOG) {
                String text = String.valueOf(r.getMessage()) + r.getThrown();
                check("no log line holds the secret", text.contains(right) || text.contains(sameLength), false);
            }
        }
    }

    private static void secretRequired() throws Exception {
        // (the connector's secret, or null for none)
        String[] cases = {null, "", "${tessil.no.such.property}"};
        for (String secret : cases) {
            Connector bare = new Connector(SrunProtocol.class.getName());
            bare.setPort(0);
            if (secret != null) {
                bare.setProperty("secret", secret);
            }
            Throwable failure = null;
            try {
                bare.init();
            } catch (Exception e) {
                failure = e;
            }
            // Tomcat keeps a connector's failure to itself unless told to stop on it.
            check("init fails with secret " + secret, failure != null || bare.getState() == LifecycleState.FAILED,
                    true);
            check("never listens with secret " + secret, bare.getLocalPort() <= 0, true);
            bare.destroy();
        }
    }

    // The cases.

    private static void requestFacts() throws IOException {
        try (SrunClient c = new SrunClient(port)) {
            c.head("GET", "/app/facts/a%20b", "q=x%26y").add('r').add('H', "Accept").add('V', "a/b")
                    .add('H', "X-Twice").add('V', "one").add('H', "X-Twice").add('V', "two");
            SrunClient.Answer a = c.exchange(null);
            check(a.status, "HTTP/1.1 200 OK");
            String[][] facts = {
                {"method", "GET"}, {"request-uri", "/app/facts/a%20b"}, {"path-info", "/a b"},
                {"query", "q=x%26y"}, {"parameter-q", "x&y"}, {"protocol", "HTTP/1.1"},
                {"server-name", "www.example.org"}, {"server-port", "8443"}, {"remote-addr", "192.0.2.7"},
                // Without enableLookups Tomcat gives the address as the host.
                {"remote-host", "192.0.2.7"}, {"remote-port", "40123"}, {"secure", "true"},
                {"scheme", "https"}, {"header accept", "a/b"}, {"attribute org.tessil.srun.runner_index", "7"},
            };
            for (String[] fact : facts) {
                check(fact[0], a.fact(fact[0]), List.of(fact[1]));
            }
            check("header x-twice", a.fact("header x-twice"), List.of("one", "two"));
            check("end", a.end, 'Z');
        }
    }

    private static void userAndAuthType() throws IOException {
        // The trusting connector has enableLookups on: the web server's host name, never a lookup.
        Object[][] cases = {
            {port, "null", "null", "192.0.2.7"}, {trustingPort, "alice", "Basic", "client.example.org"},
        };
        for (Object[] t : cases) {
            try (SrunClient c = new SrunClient((Integer) t[0])) {
                c.head("GET", "/app/facts", null).add('m', "alice").add('n', "Basic");
                SrunClient.Answer a = c.exchange(null);
                check("remote-user on " + t[0], a.fact("remote-user"), List.of((String) t[1]));
                check("auth-type on " + t[0], a.fact("auth-type"), List.of((String) t[2]));
                check("remote-host on " + t[0], a.fact("remote-host"), List.of((String) t[3]));
            }
        }
    }

    private static void environment() throws IOException {
        String[] names = {"SSL_CLIENT_S_DN", "TESSIL_SET", "OTHER", "jakarta.servlet.request.X509Certificate",
            "javax.servlet.request.key_size", "org.apache.catalina.x", "org.tessil.srun.runner_index"};
        StringBuilder query = new StringBuilder();
        for (String name : names) {
            query.append(query.length() == 0 ? "" : "&").append("attr=").append(name);
        }
        try (SrunClient c = new SrunClient(port)) {
            // The client's own header of the name the server sets, before the mark.
            c.head("GET", "/app/facts", query.toString()).add('H', "SSL_CLIENT_S_DN").add('V', "CN=forged")
                    .add('H', "TESSIL_SET").add('V', "client").add('E');
            for (String name : names) {
                c.add('H', name).add('V', name.equals("org.tessil.srun.runner_index") ? "9" : "server");
            }
            SrunClient.Answer a = c.exchange(null);
            check("header ssl_client_s_dn", a.fact("header ssl_client_s_dn"), List.of("CN=forged"));
            check("header tessil_set", a.fact("header tessil_set"), List.of("client"));
            check("attribute SSL_CLIENT_S_DN", a.fact("attribute SSL_CLIENT_S_DN"), List.of("server"));
            check("attribute TESSIL_SET", a.fact("attribute TESSIL_SET"), List.of("server"));
            check("header other", a.fact("header other"), List.of());
            for (String name : Arrays.copyOfRange(names, 2, names.length - 1)) {
                check("attribute " + name, a.fact("attribute " + name), List.of("null"));
            }
            check("runner index", a.fact("attribute org.tessil.srun.runner_index"), List.of("7"));
        }
        try (SrunClient c = new SrunClient(port)) {
            // No mark: every pair is a header, whatever its name.
            c.head("GET", "/app/facts", "attr=HTTPS").add('H', "HTTPS").add('V', "on");
            SrunClient.Answer a = c.exchange(null);
            check("no mark: header", a.fact("header https"), List.of("on"));
            check("no mark: attribute", a.fact("attribute HTTPS"), List.of("null"));
        }
    }

    private static void requestBody() throws Exception {
        int[][] cases = {{1, 0}, {SrunClient.BLOCK, 0}, {SrunClient.BLOCK + 1, 1}, {5 * SrunClient.BLOCK + 7, 5}};
        try (SrunClient c = new SrunClient(port)) {
            for (int[] t : cases) {
                byte[] body = new byte[t[0]];
                new java.util.Random(t[0]).nextBytes(body);
                c.head("POST", "/app/body", null).add('p', String.valueOf(body.length));
                SrunClient.Answer a = c.exchange(body);
                check("body of " + t[0], a.text(), "length=" + t[0] + " sha256=" + sha256(body));
                check("'A's for " + t[0], count(a.codes, 'A'), t[1]);
                check("end for " + t[0], a.end, 'Z');
            }
        }
    }

    private static void largeAnswer() throws Exception {
        int size = 300000;
        try (SrunClient c = new SrunClient(port)) {
            c.head("GET", "/app/body", "size=" + size);
            SrunClient.Answer a = c.exchange(null);
            check("answer's length", a.body.size(), size);
            byte[] want = new byte[size];
            for (int i = 0; i < size; i++) {
                want[i] = (byte) (i % 251);
            }
            check("answer's bytes", Arrays.equals(a.body.toByteArray(), want), true);
            check("'D' packets", count(a.codes, 'D') >= size / 65536 + 1, true);
            check("end", a.end, 'Z');
        }
    }

    /**
     * The web server's next exchange behind the end of one in the same
     * write, whole or in part: already in the connector's buffer, where the
     * poller never sees it.
     */
    private static void sameWrite() throws Exception {
        byte[] body = "x".repeat(100).getBytes(StandardCharsets.ISO_8859_1);
        // (case, the exchanges' paths, the bytes of the last held back for a second write)
        Object[][] cases = {
            {"two whole", new String[] {"/app/facts/one", "/app/facts/two"}, 0},
            {"three whole", new String[] {"/app/facts/one", "/app/facts/two", "/app/facts/three"}, 0},
            {"a body, then a whole one", new String[] {"/app/body", "/app/facts/two"}, 0},
            {"the next one's head in part", new String[] {"/app/facts/one", "/app/facts/two"}, 9},
        };
        for (Object[] t : cases) {
            String[] paths = (String[]) t[1];
            int held = (Integer) t[2];
            try (SrunClient c = new SrunClient(port)) {
                byte[][] exchanges = new byte[paths.length][];
                for (int i = 0; i < paths.length; i++) {
                    byte[] part = paths[i].equals("/app/body")
                            ? concat(head("POST", paths[i], 'k', String.valueOf(body.length)),
                                    SrunClient.packet('D', body))
                            : head("GET", paths[i]);
                    exchanges[i] = concat(part, packet('Z'));
                }
                byte[] all = concat(exchanges);
                c.add(Arrays.copyOf(all, all.length - held)).send();
                for (int i = 0; i < paths.length; i++) {
                    if (i == paths.length - 1 && held > 0) {
                        c.add(Arrays.copyOfRange(all, all.length - held, all.length)).send();
                    }
                    SrunClient.Answer a = c.answer();
                    check(t[0] + ": answer " + i, a.status, "HTTP/1.1 200 OK");
                    check(t[0] + ": answer " + i + " ends", a.end, 'Z');
                    if (paths[i].equals("/app/body")) {
                        check(t[0] + ": body read", new String(a.body.toByteArray(), StandardCharsets.ISO_8859_1),
                                "length=100 sha256=" + sha256(body));
                    } else {
                        check(t[0] + ": answer " + i + " is its own", a.fact("request-uri"), List.of(paths[i]));
                    }
                }
            }
        }
    }

    private static void flush() throws IOException {
        try (SrunClient c = new SrunClient(port)) {
            c.head("GET", "/app/flush", null);
            SrunClient.Answer a = c.exchange(null);
            String codes = a.codes.toString();
            int flushed = codes.indexOf('F');
            check("codes " + codes, flushed > codes.indexOf('D') && codes.lastIndexOf('D') > flushed, true);
            check("end", a.end, 'Z');
            check("body", a.text(), "firstsecond");
        }
    }

    private static void unreadBody() throws Exception {
        try (SrunClient c = new SrunClient(port)) {
            byte[] body = new byte[3 * SrunClient.BLOCK];
            c.head("POST", "/app/ignore", null).add('p', String.valueOf(body.length));
            SrunClient.Answer a = c.exchange(body);
            check("answer", a.text(), "ignored after 0");
            check("end", a.end, 'Z');
            // The same connection serves the next exchange.
            c.head("POST", "/app/body", null).add('p', "4");
            a = c.exchange("next".getBytes(StandardCharsets.ISO_8859_1));
            check("next", a.text(), "length=4 sha256=" + sha256("next".getBytes(StandardCharsets.ISO_8859_1)));
        }
    }

    private static void badInput() throws Exception {
        byte[] block = new byte[SrunClient.BLOCK];
        Object[][] cases = {
            {"over-long packet", new byte[] {'H', 0x10, 0, 0}, "over the limit"},
            {"an 'A' where no exchange has it", concat(head("GET", "/app/facts"), packet('A')),
             "in the middle of a request"},
            {"a header packet inside the body", concat(head("POST", "/app/body", 'p', "20000"),
                    SrunClient.packet('D', block), packet('H', "X")), "in the request body"},
            {"more body than announced", concat(head("POST", "/app/body", 'p', "10"),
                    SrunClient.packet('D', new byte[20])), "more request body"},
        };
        for (Object[] t : cases) {
            int before = lines((String) t[2]);
            try (SrunClient c = new SrunClient(port)) {
                c.add((byte[]) t[1]).send();
                // A body block is asked for before the bad packet is seen.
                SrunClient.Packet p;
                int asked = 0;
                while ((p = c.read()) != null && p.code == 'A' && asked++ < 3) {
                    continue;
                }
                check(t[0] + ": closed", p == null, true);
            }
            awaitLines((String) t[2], before + 1);
            check(t[0] + ": log lines", lines((String) t[2]), before + 1);
        }
        // A frame cut short by a close: that connection ends, nothing else does.
        try (SrunClient c = new SrunClient(port)) {
            c.add(new byte[] {'H', 0, 0, 10, 'x'}).send();
        }
        try (SrunClient c = new SrunClient(port)) {
            c.head("GET", "/app/facts", null);
            check("served after", c.exchange(null).end, 'Z');
        }
    }

    private static void refusals() throws Exception {
        byte[] rest = concat(packet('f', "localhost"), packet('g', "80"), packet('H', "Host"), packet('V', "x"));
        Object[][] cases = {
            // The exchange adds the 'Z'.
            {"no method", concat(packet('o', "/app/facts"), rest), "without a method"},
            {"an empty method", concat(packet('d', ""), packet('o', "/app/facts"), rest), "without a method"},
            {"no URI", concat(packet('d', "GET"), rest), "without a URI"},
            {"no URI, with a body", concat(packet('d', "POST"), packet('p', "5"), rest, packet('D', "hello")),
             "without a URI"},
            {"only 'Z'", new byte[0], "nothing before its end"},
        };
        int exceptions = exceptions();
        for (Object[] t : cases) {
            int before = lines("refused with 400");
            try (SrunClient c = new SrunClient(port)) {
                c.add((byte[]) t[1]);
                SrunClient.Answer a = c.exchange(null);
                check(t[0] + ": status", a.status, "HTTP/1.1 400 Bad Request");
                check(t[0] + ": end", a.end, 'X');
                check(t[0] + ": closed", c.closed(), true);
                check(t[0] + ": log line", lastLine("refused with 400").contains((String) t[2]), true);
                check(t[0] + ": peer named", lastLine("refused with 400").contains(":" + c.localPort()), true);
            }
            check(t[0] + ": one line", lines("refused with 400"), before + 1);
        }
        check("exceptions logged", exceptions(), exceptions);
    }

    /**
     * The executor's share of busy threads (this request's own among them),
     * what the operator adds, and what the application adds for its answer.
     */
    private static void load() throws Exception {
        Object[][] cases = {
            {"the executor alone", port, "/app/slow", 0},
            {"the operator's part", trustingPort, "/app/slow", ADDED_LOAD},
            {"the application's part", port, "/app/slow?load=650", 650},
            {"both", trustingPort, "/app/slow?load=650", ADDED_LOAD + 650},
        };
        for (Object[] t : cases) {
            String[] target = ((String) t[2]).split("\\?");
            try (SrunClient c = new SrunClient((Integer) t[1])) {
                c.head("GET", target[0], target.length > 1 ? target[1] : null);
                SrunClient.Answer a = c.exchange(null);
                check(t[0] + ": codes end with 'L' then 'Z'", a.codes.toString().endsWith("LZ"), true);
                int load = Integer.parseInt(a.load);
                int floor = (Integer) t[3];
                // One busy thread of the executor's 200 at least; a few at most.
                check(t[0] + ": load " + load, load > floor && load < floor + 100, true);
            }
        }
    }

    private static void trickle() throws Exception {
        int before = lines("no whole request within");
        try (SrunClient c = new SrunClient(port)) {
            c.add(new byte[] {'c', 0, 0}).send();
            check("closed", c.closed(), true);
            awaitLines("no whole request within", before + 1);
            check("log line", lastLine("no whole request within").contains(":" + c.localPort()), true);
        }
        check("one line", lines("no whole request within"), before + 1);
    }

    private static void sessionIndex() throws Exception {
        // The module gave the request index 7; the generator's own is 3.
        for (String how : new String[] {"thread", "async", "executor"}) {
            try (SrunClient c = new SrunClient(port)) {
                c.head("GET", "/app/session", "how=" + how);
                SrunClient.Answer a = c.exchange(null);
                check(how + ": status", a.status, "HTTP/1.1 200 OK");
                check(how + ": index", RunnerIndex.decode(a.text()), 7);
                check(how + ": cookie", String.join(" ", a.headers).contains("JSESSIONID=" + a.text()), true);
            }
        }
        try (SrunClient c = new SrunClient(port)) {
            // No index from the web server: the configured one.
            c.add('c', "HTTP/1.1").add('d', "GET").add('o', "/app/session").add('e', "how=executor");
            check("no index", RunnerIndex.decode(c.exchange(null).text()), 3);
        }
        // Without the valve: the request's thread still hands its index over.
        for (String[] row : new String[][] {{"thread", "7"}, {"executor", "3"}}) {
            try (SrunClient c = new SrunClient(port)) {
                c.add('c', "HTTP/1.1").add('d', "GET").add('o', "/app/session").add('e', "how=" + row[0])
                        .add('f', PLAIN_HOST).add('g', "80").add('s', "7");
                check("no valve, " + row[0], RunnerIndex.decode(c.exchange(null).text()), Integer.parseInt(row[1]));
            }
        }
    }

    // The application's side.

    private static void upgrade() throws IOException {
        try (SrunClient c = new SrunClient(port)) {
            c.head("GET", "/app/upgrade", null).add('H', "Upgrade").add('V', "echo").add('H', "Connection")
                    .add('V', "Upgrade");
            SrunClient.Answer a = c.exchange(null);
            check(a.status, "HTTP/1.1 101 Switching Protocols");
            check("ends with", a.end, 'U');
            check("no length", a.headers.contains("Content-Length"), false);
            check("upgrade", a.headers.indexOf("Upgrade") >= 0
                    && "echo".equals(a.headers.get(a.headers.indexOf("Upgrade") + 1)), true);
            for (String word : new String[] {"abc", "a longer line of bytes"}) {
                c.rawSend(word.getBytes(StandardCharsets.ISO_8859_1));
                check("echo of " + word, new String(c.rawRead(word.length()), StandardCharsets.ISO_8859_1),
                        word.toUpperCase());
            }
            // The web server's end ends the upgraded connection.
            c.shutdownOutput();
            check("closed after the end", c.rawClosed(), true);
        }
    }

    private static void upgradeRefused() throws Exception {
        int before = lines("refused with 501");
        try (SrunClient c = new SrunClient(port)) {
            c.head("GET", "/app/upgrade", null).add('H', "Connection").add('V', "Upgrade");
            SrunClient.Answer a = c.exchange(null);
            check(a.status, "HTTP/1.1 501 Not Implemented");
            check("no handshake header", a.headers.contains("Upgrade") || a.headers.contains("X-Handshake"), false);
            check("end", a.end, 'Z');
            // The connection serves the next exchange.
            c.head("GET", "/app/facts", null);
            check("next", c.exchange(null).end, 'Z');
        }
        awaitLines("refused with 501", before + 1);
        check("log lines", lines("refused with 501"), before + 1);
    }

    private static void bodilessStatuses() throws IOException {
        Object[][] cases = {{"101", "none"}, {"204", "none"}, {"304", "none"}, {"205", "0"}, {"200", "2"}};
        try (SrunClient c = new SrunClient(port)) {
            for (Object[] t : cases) {
                c.head("GET", "/app/status", "status=" + t[0]);
                SrunClient.Answer a = c.exchange(null);
                int at = a.headers.indexOf("Content-Length");
                check("length on " + t[0], at < 0 ? "none" : a.headers.get(at + 1), t[1]);
                check("end on " + t[0], a.end, 'Z');
            }
        }
    }

    private static void trailers() throws Exception {
        try (SrunClient c = new SrunClient(port)) {
            c.head("GET", "/app/trailers", null);
            SrunClient.Answer a = c.exchange(null);
            check("body", a.text(), "with trailers");
            check("no length", a.headers.contains("Content-Length"), false);
            check("trailers", a.trailers, List.of("X-Sum", "42"));
            String codes = a.codes.toString();
            check("after the body " + codes, codes.indexOf('T') > codes.lastIndexOf('D') && codes.endsWith("TVZ"),
                    true);
            // The request's trailers after its body, before its end.
            byte[] body = "abc".getBytes(StandardCharsets.ISO_8859_1);
            c.head("POST", "/app/trailers", null).add('p', "3").add(SrunClient.packet('D', body))
                    .add('t', "X-Digest").add('V', "d1").add('Z').send();
            SrunClient.Answer echoed = c.exchange(null);
            check("request trailers", echoed.text(), "abc x-digest=d1");
        }
        // Trailers that fail once the answer is on its way: nothing of it
        // reaches the next connection, whichever processor serves that.
        try (SrunClient c = new SrunClient(port)) {
            c.head("GET", "/app/trailers", "fail=1");
            SrunClient.Answer a = c.exchange(null);
            check("failed trailers: no end", a.end != 'Z', true);
        }
        for (int i = 0; i < 4; i++) {
            try (SrunClient c = new SrunClient(port)) {
                SrunClient.Answer a = c.head("GET", "/app/facts", null).exchange(null);
                check("the next connection's answer " + i + " is its own", count(a.codes, 'S'), 1);
                check("the next connection's answer " + i, a.status, "HTTP/1.1 200 OK");
                check("the next connection's answer " + i + " ends", a.end, 'Z');
            }
        }
    }

    /**
     * A status without a reason of its own, headers Tomcat holds as a
     * string, as characters of a long value (longer than the connector's
     * scratch area) and as bytes (its length), each byte of ISO-8859-1
     * whole; a name or value no header can carry is dropped with a line.
     */
    private static void responseHeaders() throws Exception {
        int before = lines("dropped: a name or value");
        try (SrunClient c = new SrunClient(port)) {
            c.head("GET", "/app/headers", null);
            SrunClient.Answer a = c.exchange(null);
            check("status", a.status, "HTTP/1.1 299 Status 299");
            check("headers", a.headers, List.of("X-Plain", "caf\u00e9", "X-Long", HeadersServlet.LONG,
                    "Content-Type", "text/plain;charset=ISO-8859-1", "Content-Length", "2"));
            check("body", a.text(), "ok");
        }
        awaitLines("dropped: a name or value", before + 3);
        check("log lines", lines("dropped: a name or value"), before + 3);
    }

    static final class HeadersServlet extends HttpServlet {
        private static final long serialVersionUID = 1L;
        /** No stretch of it repeats: a piece written twice or out of place shows. */
        static final String LONG = java.util.stream.IntStream.range(0, 300).mapToObj(Integer::toString)
                .collect(java.util.stream.Collectors.joining(","));

        @Override
        protected void doGet(HttpServletRequest req, HttpServletResponse resp) throws IOException {
            resp.setStatus(299);
            resp.setContentType("text/plain");
            resp.setCharacterEncoding("ISO-8859-1");
            resp.setHeader("X-Plain", "caf\u00e9");
            resp.setHeader("Bad Name", "x");
            resp.setHeader("X-Split", "a\r\nX-Injected: b");
            resp.setHeader("X-Wide", "\u20ac");
            resp.setHeader("X-Long", LONG);
            resp.getWriter().print("ok");
        }
    }

    private static void readListener() throws Exception {
        byte[] body = new byte[3 * SrunClient.BLOCK + 5];
        try (SrunClient c = new SrunClient(port)) {
            long began = System.nanoTime();
            c.head("POST", "/app/count", null).add('p', String.valueOf(body.length));
            SrunClient.Answer a = c.exchange(body);
            check("count", a.text(), "read " + body.length + ", all read");
            check("in time", System.nanoTime() - began < TimeUnit.SECONDS.toNanos(5), true);
            check("end", a.end, 'Z');
        }
    }

    /** Upgrades to an echo of upper-cased bytes, or (no Upgrade asked) tries to. */
    static final class UpgradeServlet extends HttpServlet {
        private static final long serialVersionUID = 1L;

        @Override
        protected void doGet(HttpServletRequest req, HttpServletResponse resp) throws IOException, ServletException {
            resp.setHeader("Upgrade", "echo");
            resp.setHeader("X-Handshake", "yes");
            req.upgrade(EchoUpgrade.class);
        }
    }

    public static final class EchoUpgrade implements HttpUpgradeHandler {
        @Override
        public void init(WebConnection connection) {
            try {
                ServletInputStream in = connection.getInputStream();
                ServletOutputStream out = connection.getOutputStream();
                in.setReadListener(new ReadListener() {
                    @Override
                    public void onDataAvailable() throws IOException {
                        byte[] buffer = new byte[1024];
                        while (in.isReady()) {
                            int n = in.read(buffer);
                            if (n < 0) {
                                return;
                            }
                            out.write(new String(buffer, 0, n, StandardCharsets.ISO_8859_1).toUpperCase()
                                    .getBytes(StandardCharsets.ISO_8859_1));
                            out.flush();
                        }
                    }

                    @Override
                    public void onAllDataRead() throws IOException {
                        try {
                            connection.close();
                        } catch (Exception e) {
                            throw new IOException(e);
                        }
                    }

                    @Override
                    public void onError(Throwable t) {
                    }
                });
            } catch (IOException e) {
                throw new IllegalStateException(e);
            }
        }

        @Override
        public void destroy() {
        }
    }

    /** The status the query asks for, with a body of "ok" where one may go. */
    static final class StatusServlet extends HttpServlet {
        private static final long serialVersionUID = 1L;

        @Override
        protected void doGet(HttpServletRequest req, HttpServletResponse resp) throws IOException {
            int status = Integer.parseInt(req.getParameter("status"));
            resp.setStatus(status);
            resp.setContentType("text/plain");
            if (status == 200) {
                resp.getWriter().print("ok");
            }
        }
    }

    /** GET: a body and a trailer; POST: the body read, then the request's trailers. */
    static final class TrailerServlet extends HttpServlet {
        private static final long serialVersionUID = 1L;

        @Override
        protected void doGet(HttpServletRequest req, HttpServletResponse resp) throws IOException {
            if (req.getParameter("fail") != null) {
                resp.setTrailerFields(() -> {
                    throw new IllegalStateException("no trailers after all");
                });
            } else {
                resp.setTrailerFields(() -> java.util.Map.of("X-Sum", "42"));
            }
            resp.setContentType("text/plain");
            resp.getWriter().print("with trailers");
        }

        @Override
        protected void doPost(HttpServletRequest req, HttpServletResponse resp) throws IOException {
            String body = new String(req.getInputStream().readAllBytes(), StandardCharsets.ISO_8859_1);
            StringBuilder out = new StringBuilder(body);
            if (req.isTrailerFieldsReady()) {
                req.getTrailerFields().forEach((name, value) -> out.append(' ').append(name).append('=').append(value));
            }
            resp.setContentType("text/plain");
            resp.getWriter().print(out);
        }
    }

    /** Counts the body with a ReadListener, as Tomcat's byte-counter example. */
    static final class CountServlet extends HttpServlet {
        private static final long serialVersionUID = 1L;

        @Override
        protected void doPost(HttpServletRequest req, HttpServletResponse resp) throws IOException {
            AsyncContext async = req.startAsync();
            ServletInputStream in = req.getInputStream();
            long[] count = {0};
            in.setReadListener(new ReadListener() {
                @Override
                public void onDataAvailable() throws IOException {
                    byte[] buffer = new byte[4096];
                    while (in.isReady() && !in.isFinished()) {
                        int n = in.read(buffer);
                        if (n > 0) {
                            count[0] += n;
                        }
                    }
                }

                @Override
                public void onAllDataRead() throws IOException {
                    resp.setContentType("text/plain");
                    resp.getWriter().print("read " + count[0] + ", all read");
                    async.complete();
                }

                @Override
                public void onError(Throwable t) {
                    async.complete();
                }
            });
        }
    }

    /** "first", flushed, then "second". */
    static final class FlushServlet extends HttpServlet {
        private static final long serialVersionUID = 1L;

        @Override
        protected void doGet(HttpServletRequest req, HttpServletResponse resp) throws IOException {
            resp.setContentType("text/plain");
            resp.getWriter().print("first");
            resp.flushBuffer();
            resp.getWriter().print("second");
        }
    }

    /**
     * A new session's id: the session made on the request's thread, in
     * AsyncContext.start, or on an executor of the application's own.
     */
    static final class SessionServlet extends HttpServlet {
        private static final long serialVersionUID = 1L;

        @Override
        protected void doGet(HttpServletRequest req, HttpServletResponse resp) throws IOException {
            resp.setContentType("text/plain");
            try {
                switch (req.getParameter("how")) {
                    case "async": {
                        AsyncContext async = req.startAsync();
                        async.start(() -> {
                            try {
                                String id = ((HttpServletRequest) async.getRequest()).getSession(true).getId();
                                async.getResponse().getWriter().print(id);
                            } catch (IOException e) {
                                throw new IllegalStateException(e);
                            } finally {
                                async.complete();
                            }
                        });
                        return;
                    }
                    case "executor":
                        resp.getWriter().print(OWN_EXECUTOR.submit(() -> req.getSession(true).getId())
                                .get(10, TimeUnit.SECONDS));
                        return;
                    default:
                        resp.getWriter().print(req.getSession(true).getId());
                }
            } catch (Exception e) {
                throw new IOException(e);
            }
        }
    }

    // Helpers.

    private static byte[] packet(char code, String payload) {
        return SrunClient.packet(code, payload.getBytes(StandardCharsets.ISO_8859_1));
    }

    private static byte[] packet(char code) {
        return SrunClient.packet(code, new byte[0]);
    }

    private static byte[] head(String method, String path) {
        return concat(packet('c', "HTTP/1.1"), packet('d', method), packet('o', path));
    }

    private static byte[] head(String method, String path, char code, String value) {
        return concat(head(method, path), packet(code, value));
    }

    private static byte[] concat(byte[]... parts) {
        java.io.ByteArrayOutputStream out = new java.io.ByteArrayOutputStream();
        for (byte[] part : parts) {
            out.writeBytes(part);
        }
        return out.toByteArray();
    }

    private static int count(CharSequence codes, char code) {
        return (int) codes.chars().filter(c -> c == code).count();
    }

    private static String sha256(byte[] data) throws Exception {
        return HexFormat.of().formatHex(MessageDigest.getInstance("SHA-256").digest(data));
    }

    private static void captureLog() {
        Logger root = Logger.getLogger("");
        for (Handler h : root.getHandlers()) {
            root.removeHandler(h);
        }
        root.setLevel(Level.WARNING);
        root.addHandler(new Handler() {
            @Override
            public void publish(LogRecord record) {
                synchronized (LOG) {
                    LOG.add(record);
                }
            }

            @Override
            public void flush() {
            }

            @Override
            public void close() {
            }
        });
    }

    private static List<String> logLines(String text) {
        List<String> found = new ArrayList<>();
        synchronized (LOG) {
            for (LogRecord r : LOG) {
                if (r.getMessage() != null && r.getMessage().contains(text)) {
                    found.add(r.getMessage());
                }
            }
        }
        return found;
    }

    private static int lines(String text) {
        return logLines(text).size();
    }

    private static String lastLine(String text) {
        List<String> found = logLines(text);
        return found.isEmpty() ? "" : found.get(found.size() - 1);
    }

    private static int exceptions() {
        synchronized (LOG) {
            return (int) LOG.stream().filter(r -> r.getThrown() != null).count();
        }
    }

    /** Log lines come from the connector's threads: waits (bounded) until there are count. */
    private static void awaitLines(String text, int count) throws InterruptedException {
        for (int i = 0; i < 500 && lines(text) < count; i++) {
            Thread.sleep(20);
        }
    }

    private interface Case {
        void run() throws Exception;
    }

    private static void run(String name, Case c) {
        try {
            c.run();
            passed++;
            System.out.println("ok: " + name);
        } catch (Throwable t) {
            failed.add(name);
            System.out.println("FAILED: " + name + ": " + t);
            synchronized (LOG) {
                for (LogRecord r : LOG) {
                    System.out.println("  log: " + r.getMessage() + (r.getThrown() == null ? "" : " " + r.getThrown()));
                }
            }
        }
    }

    private static void check(String what, Object got, Object want) {
        if (!want.equals(got)) {
            throw new AssertionError(what + ": got " + got + ", want " + want);
        }
    }

    private static void check(Object got, Object want) {
        check("value", got, want);
    }
}
