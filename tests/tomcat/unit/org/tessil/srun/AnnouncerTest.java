package org.tessil.srun;

import java.io.File;
import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.URI;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Stream;

import com.sun.net.httpserver.HttpServer;

import jakarta.servlet.http.HttpServlet;
import jakarta.servlet.http.HttpServletRequest;
import jakarta.servlet.http.HttpServletResponse;

import org.apache.catalina.Context;
import org.apache.catalina.LifecycleState;
import org.apache.catalina.connector.Connector;
import org.apache.catalina.session.StandardManager;
import org.apache.catalina.startup.Tomcat;
import org.tessil.testapp.SessionServlet;

/**
 * The connector's announcements: their signature, the web servers it is
 * told of, and what a Tomcat says of itself from its start to its stop (a
 * web server of the JDK's records and checks each), including a drain that
 * lets a request in flight end and sessions that name the Tomcat's own
 * index. Prints one line a case; exits non-zero when any fails.
 */
public final class AnnouncerTest {

    private static final long WAIT_MS = 20_000;
    private static int passed;
    private static final List<String> failed = new ArrayList<>();
    /** The bodies the web server took, in order, each with its signature checked. */
    private static final List<String> bodies = new ArrayList<>();

    private AnnouncerTest() {
    }

    public static void main(String[] args) throws Exception {
        run("the signature: HMAC-SHA256 over the time and the body", AnnouncerTest::signature);
        run("the web servers of announceTo, and what is refused", AnnouncerTest::targets);
        run("no announcement without an index and a secret, nor to a host that is no address",
                AnnouncerTest::refusedSettings);
        run("starting, enabled, heartbeats, draining, gone", AnnouncerTest::lifecycle);
        System.out.println(passed + " passed, " + failed.size() + " failed");
        System.exit(failed.isEmpty() ? 0 : 1);
    }

    private static void signature() {
        byte[] body = "{\"port\":6802}".getBytes(StandardCharsets.UTF_8);
        // As any HMAC-SHA256 makes it of "1700000000." and the body (the module's test holds the same).
        check("signature", Announcer.signature("key".getBytes(StandardCharsets.UTF_8), 1700000000L, body),
                "t=1700000000, v=2a3ae9b3a8f505b4fb61deca0c87c1224fd0f89793d7bb46a6cb86a4d5e01cd7");
    }

    private static void targets() {
        check("two, by comma and blank", Announcer.targets(" http://10.0.0.1/tessil-status,https://[::1]:8443/s  "
                + "http://web2.example:8080").toString(),
                "[http://10.0.0.1/tessil-status?announce, https://[::1]:8443/s?announce, "
                        + "http://web2.example:8080/tessil-status?announce]");
        for (String bad : new String[] {"", " , ", "ftp://10.0.0.1/x", "10.0.0.1", "http:///x",
                "http://10.0.0.1/tessil-status?manage", "http://a b/", "http://user:password@10.0.0.1/s"}) {
            String message = null;
            try {
                Announcer.targets(bad);
            } catch (IllegalArgumentException e) {
                message = e.getMessage();
            }
            check("refused: '" + bad + "'", message != null && message.startsWith("announceTo"), true);
        }
    }

    private static void refusedSettings() throws Exception {
        // (runnerIndex or null, secret or null, announceHost or null)
        Object[][] cases = {{null, SrunClient.SECRET, null}, {4, null, null}, {4, SrunClient.SECRET, "tomcat-4"},
            {4, SrunClient.SECRET, "10.0.0.256"}, {4, SrunClient.SECRET, "10.0.0.01"},
            {4, SrunClient.SECRET, "10.0.0.1\",\"index\":9"}};
        for (Object[] c : cases) {
            Connector bare = new Connector(SrunProtocol.class.getName());
            bare.setPort(0);
            bare.setProperty("announceTo", "http://127.0.0.1:1/tessil-status");
            if (c[0] != null) {
                bare.setProperty("runnerIndex", String.valueOf(c[0]));
            }
            if (c[2] != null) {
                bare.setProperty("announceHost", (String) c[2]);
            }
            if (c[1] != null) {
                bare.setProperty("secret", (String) c[1]);
            } else {
                bare.setProperty("secretRequired", "false");
            }
            Throwable failure = null;
            try {
                bare.init();
            } catch (Exception e) {
                failure = e;
            }
            check("init fails: index " + c[0] + ", secret " + (c[1] != null) + ", announceHost " + c[2],
                    failure != null || bare.getState() == LifecycleState.FAILED, true);
            bare.destroy();
        }
    }

    private static void lifecycle() throws Exception {
        HttpServer web = HttpServer.create(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0), 0);
        web.createContext("/tessil-status", exchange -> {
            byte[] body = exchange.getRequestBody().readAllBytes();
            String header = exchange.getRequestHeaders().getFirst("X-Tessil-Signature");
            Matcher m = Pattern.compile("t=(\\d+), v=[0-9a-f]{64}").matcher(header == null ? "" : header);
            boolean right = m.matches() && "announce".equals(exchange.getRequestURI().getRawQuery())
                    && header.equals(Announcer.signature(SrunClient.SECRET.getBytes(StandardCharsets.UTF_8),
                            Long.parseLong(m.group(1)), body))
                    && Math.abs(Long.parseLong(m.group(1)) - System.currentTimeMillis() / 1000) <= 5;
            synchronized (bodies) {
                bodies.add(right ? new String(body, StandardCharsets.UTF_8) : "a bad signature: " + header);
                bodies.notifyAll();
            }
            byte[] answer = "{}".getBytes(StandardCharsets.UTF_8);
            exchange.sendResponseHeaders(200, answer.length);
            exchange.getResponseBody().write(answer);
            exchange.close();
        });
        web.start();
        Path base = Files.createTempDirectory("tessil-announcer-test");
        Tomcat tomcat = new Tomcat();
        try {
            tomcat.setBaseDir(base.toString());
            Connector connector = new Connector(SrunProtocol.class.getName());
            connector.setPort(0);
            connector.setProperty("secret", SrunClient.SECRET);
            connector.setProperty("runnerIndex", "5");
            connector.setProperty("announceTo", "http://127.0.0.1:" + web.getAddress().getPort() + "/tessil-status");
            connector.setProperty("announceHost", "192.0.2.10");
            connector.setProperty("announceInterval", "1");
            connector.setProperty("drainTimeout", "10");
            tomcat.setConnector(connector);
            Files.createDirectories(base.resolve("app"));
            Context context = tomcat.addContext("/app", base.resolve("app").toString());
            StandardManager manager = new StandardManager();
            manager.setSessionIdGenerator(new SrunSessionIdGenerator());
            context.setManager(manager);
            Tomcat.addServlet(context, "session", new SessionServlet());
            context.addServletMappingDecoded("/session", "session");
            HeldServlet held = new HeldServlet();
            Tomcat.addServlet(context, "held", held);
            context.addServletMappingDecoded("/held", "held");
            context.getPipeline().addValve(new SrunSessionValve());
            tomcat.start();
            int port = connector.getLocalPort();
            String enabled = "{\"host\":\"192.0.2.10\",\"port\":" + port + ",\"index\":5,\"state\":\"enabled\"";
            awaitBody(enabled, 2);
            check("starting first", states().get(0), "starting");
            check("every signature right", String.join("\n", snapshot()).contains("a bad signature"), false);
            try (SrunClient c = new SrunClient(port)) {
                // The web server sent index 7: the Tomcat's own counts.
                String text = c.head("GET", "/app/session", null).exchange(null).text();
                Matcher id = Pattern.compile("id=(\\S+)").matcher(text);
                check("a new session names the Tomcat's own index", id.find() ? RunnerIndex.decode(id.group(1)) : -1, 5);
            }
            // A request in flight when the stop begins ends with its answer.
            SrunClient slow = new SrunClient(port);
            slow.head("GET", "/app/held", null);
            CompletableFuture<SrunClient.Answer> answering = CompletableFuture.supplyAsync(() -> {
                try {
                    return slow.exchange(null);
                } catch (IOException e) {
                    return null;
                }
            });
            check("the request began", held.begun.await(WAIT_MS, TimeUnit.MILLISECONDS), true);
            CompletableFuture<Void> stopping = CompletableFuture.runAsync(() -> {
                try {
                    tomcat.stop();
                } catch (Exception e) {
                    throw new IllegalStateException(e);
                }
            });
            awaitBody("{\"host\":\"192.0.2.10\",\"port\":" + port + ",\"index\":5,\"state\":\"draining\"", 1);
            check("not gone while a request is in flight", states().contains("gone"), false);
            held.release.countDown();
            SrunClient.Answer answer = answering.get(WAIT_MS, TimeUnit.MILLISECONDS);
            check("the request in flight is served", answer == null ? "closed" : answer.status, "HTTP/1.1 200 OK");
            slow.close();
            stopping.get(WAIT_MS, TimeUnit.MILLISECONDS);
            List<String> states = states();
            int draining = states.indexOf("draining");
            check("draining, then gone, last", draining > 0 && states.subList(draining, states.size())
                    .equals(List.of("draining", "gone")), true);
            check("every signature right", String.join("\n", snapshot()).contains("a bad signature"), false);
        } finally {
            tomcat.stop();
            tomcat.destroy();
            web.stop(0);
            try (Stream<Path> paths = Files.walk(base)) {
                paths.sorted(Comparator.reverseOrder()).map(Path::toFile).forEach(File::delete);
            }
        }
    }

    /** Answers once the test lets it, after saying it began. */
    public static final class HeldServlet extends HttpServlet {
        private static final long serialVersionUID = 1L;
        final transient CountDownLatch begun = new CountDownLatch(1);
        final transient CountDownLatch release = new CountDownLatch(1);

        @Override
        protected void doGet(HttpServletRequest req, HttpServletResponse resp) throws IOException {
            begun.countDown();
            try {
                release.await(WAIT_MS, TimeUnit.MILLISECONDS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            resp.setContentType("text/plain");
            resp.getWriter().print("held");
        }
    }

    private static List<String> snapshot() {
        synchronized (bodies) {
            return new ArrayList<>(bodies);
        }
    }

    private static List<String> states() {
        List<String> out = new ArrayList<>();
        Pattern state = Pattern.compile("\"state\":\"(\\w+)\"");
        for (String body : snapshot()) {
            Matcher m = state.matcher(body);
            out.add(m.find() ? m.group(1) : body);
        }
        return out;
    }

    /** Until count bodies that begin with prefix came. */
    private static void awaitBody(String prefix, int count) throws InterruptedException {
        long deadline = System.currentTimeMillis() + WAIT_MS;
        synchronized (bodies) {
            while (bodies.stream().filter(b -> b.startsWith(prefix)).count() < count) {
                long left = deadline - System.currentTimeMillis();
                if (left <= 0) {
                    check("came: " + prefix + " x" + count, String.join("\n", bodies), "");
                    return;
                }
                bodies.wait(left);
            }
        }
    }

    private interface Case {
        void run() throws Exception;
    }

    private static void run(String name, Case c) {
        int before = failed.size();
        try {
            c.run();
        } catch (Throwable t) {
            failed.add(name + ": " + t);
        }
        System.out.println((failed.size() == before ? "ok   " : "FAIL ") + name);
    }

    private static void check(String what, Object got, Object want) {
        if (got.equals(want)) {
            passed++;
        } else {
            failed.add(what + ": got " + got + ", want " + want);
            System.out.println("  " + what + ": got " + got + ", want " + want);
        }
    }
}
