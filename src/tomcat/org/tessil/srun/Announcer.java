package org.tessil.srun;

import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.nio.charset.StandardCharsets;
import java.security.GeneralSecurityException;
import java.time.Duration;
import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.ScheduledFuture;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.IntSupplier;

import javax.crypto.Mac;
import javax.crypto.SecretKey;

import org.apache.juli.logging.Log;

/**
 * The connector's word of its Tomcat to each web server it is told of: its
 * address and port, its runner index, its state and its load, as a flat
 * JSON object POSTed to the server's status URI with {@code ?announce}. It
 * is signed with the runner link's secret over a time and the body
 * ({@code X-Tessil-Signature: t=<unix seconds>, v=<hex>}), so that the
 * secret never travels. Sent at each change of state and, as a heartbeat,
 * at an interval; a web server that does not take it is said once in the
 * log until it takes one again.
 */
final class Announcer {

    /** What one announcement may take, connect and answer. */
    static final Duration TIMEOUT = Duration.ofSeconds(2);

    private final List<URI> targets;
    private final String host;
    private final int port;
    private final int index;
    private final byte[] key;
    private final IntSupplier load;
    private final Log log;
    private final HttpClient client;
    private final ScheduledExecutorService timer;
    /** Two announcements of one second differ by it: the same body and time again is a replay. */
    private final AtomicLong sequence = new AtomicLong(System.currentTimeMillis() * 1000);
    /** Each web server's last problem, said once. */
    private final Map<URI, String> problems = new ConcurrentHashMap<>();
    private volatile String state = "starting";
    private ScheduledFuture<?> heartbeat;

    /**
     * @param targets the web servers' status URIs, such as http://10.0.0.1/tessil-status
     * @param host the address they reach this connector at; null or empty: the one they see it come from
     */
    Announcer(List<URI> targets, String host, int port, int index, String secret, IntSupplier load, Log log) {
        this.targets = List.copyOf(targets);
        this.host = host == null ? "" : host;
        this.port = port;
        this.index = index;
        this.key = secret.getBytes(StandardCharsets.UTF_8);
        this.load = load;
        this.log = log;
        this.client = HttpClient.newBuilder().connectTimeout(TIMEOUT).followRedirects(HttpClient.Redirect.NEVER)
                .build();
        this.timer = Executors.newSingleThreadScheduledExecutor(r -> {
            Thread thread = new Thread(r, "srun-announcer-" + port);
            thread.setDaemon(true);
            return thread;
        });
    }

    /**
     * The web servers' status URIs of a connector's announceTo: separated by
     * commas or blanks, each http or https with a host.
     */
    static List<URI> targets(String text) {
        List<URI> out = new ArrayList<>();
        for (String word : text.trim().split("[,\\s]+")) {
            if (word.isEmpty()) {
                continue;
            }
            URI uri;
            try {
                uri = new URI(word);
            } catch (java.net.URISyntaxException e) {
                throw new IllegalArgumentException("announceTo: " + word + " is no URI");
            }
            String scheme = uri.getScheme();
            // A user and password would be written in every log line that names the web server.
            if (!("http".equalsIgnoreCase(scheme) || "https".equalsIgnoreCase(scheme)) || uri.getHost() == null
                    || uri.getRawUserInfo() != null || uri.getRawQuery() != null || uri.getRawFragment() != null) {
                throw new IllegalArgumentException("announceTo: " + word
                        + " is not a web server's status URI such as http://10.0.0.1/tessil-status");
            }
            String path = uri.getRawPath() == null || uri.getRawPath().isEmpty() ? "/tessil-status" : uri.getRawPath();
            out.add(URI.create(scheme + "://" + uri.getRawAuthority() + path + "?announce"));
        }
        if (out.isEmpty()) {
            throw new IllegalArgumentException("announceTo names no web server");
        }
        return out;
    }

    /** The shared secret as the raw key the JDK's HMAC takes. */
    private static final class HmacKey implements SecretKey {
        private static final long serialVersionUID = 1L;
        private final byte[] bytes;

        HmacKey(byte[] bytes) {
            this.bytes = bytes.clone();
        }

        @Override
        public String getAlgorithm() {
            return "HmacSHA256";
        }

        @Override
        public String getFormat() {
            return "RAW";
        }

        @Override
        public byte[] getEncoded() {
            return bytes.clone();
        }
    }

    /** "t=<seconds>, v=<hex>": HMAC-SHA256 with key over "<seconds>." and the body. */
    static String signature(byte[] key, long seconds, byte[] body) {
        try {
            Mac mac = Mac.getInstance("HmacSHA256");
            mac.init(new HmacKey(key));
            mac.update((seconds + ".").getBytes(StandardCharsets.US_ASCII));
            return "t=" + seconds + ", v=" + HexFormat.of().formatHex(mac.doFinal(body));
        } catch (GeneralSecurityException e) {
            throw new IllegalStateException("HmacSHA256 is not available", e);
        }
    }

    String body(String what, int reported, long number) {
        StringBuilder json = new StringBuilder("{");
        if (!host.isEmpty()) {
            json.append("\"host\":\"").append(host).append("\",");
        }
        json.append("\"port\":").append(port).append(",\"index\":").append(index).append(",\"state\":\"")
                .append(what).append("\",\"load\":").append(reported).append(",\"sequence\":").append(number)
                .append('}');
        return json.toString();
    }

    /** Says state now and then every interval, until the next change. */
    synchronized void begin(String what, long intervalMillis) {
        state = what;
        if (heartbeat != null) {
            heartbeat.cancel(false);
        }
        heartbeat = timer.scheduleWithFixedDelay(() -> announce(what), 0, intervalMillis, TimeUnit.MILLISECONDS);
    }

    /** Says state once, and waits until every web server answered or the time-out passed. */
    void say(String what) {
        synchronized (this) {
            state = what;
            if (heartbeat != null) {
                heartbeat.cancel(false);
                heartbeat = null;
            }
        }
        try {
            timer.submit(() -> announce(what)).get(TIMEOUT.toMillis() * 2, TimeUnit.MILLISECONDS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        } catch (Exception e) {
            log.warn("srun: the announcement that the runner is " + what + " did not end in time");
        }
    }

    /** No more announcements: the heartbeat ends, and the thread. */
    void close() {
        synchronized (this) {
            if (heartbeat != null) {
                heartbeat.cancel(false);
                heartbeat = null;
            }
        }
        timer.shutdownNow();
    }

    String state() {
        return state;
    }

    /** One announcement to every web server at once, on the timer's thread. */
    private void announce(String what) {
        byte[] body = body(what, load.getAsInt(), sequence.incrementAndGet()).getBytes(StandardCharsets.UTF_8);
        String signature = signature(key, System.currentTimeMillis() / 1000, body);
        List<CompletableFuture<Void>> sent = new ArrayList<>();
        for (URI target : targets) {
            HttpRequest request = HttpRequest.newBuilder(target).timeout(TIMEOUT)
                    .header("Content-Type", "application/json").header("X-Tessil-Signature", signature)
                    .POST(HttpRequest.BodyPublishers.ofByteArray(body)).build();
            sent.add(client.sendAsync(request, HttpResponse.BodyHandlers.ofString()).handle((answer, failure) -> {
                taken(target, what, answer, failure);
                return null;
            }));
        }
        try {
            CompletableFuture.allOf(sent.toArray(new CompletableFuture<?>[0]))
                    .get(TIMEOUT.toMillis() + 500, TimeUnit.MILLISECONDS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        } catch (Exception e) {
            // Each that failed said why in taken; one that is late says it when it ends.
        }
    }

    private void taken(URI target, String what, HttpResponse<String> answer, Throwable failure) {
        String problem = null;
        if (failure != null) {
            Throwable cause = failure.getCause() != null ? failure.getCause() : failure;
            problem = cause.getClass().getSimpleName() + (cause.getMessage() != null ? ": " + cause.getMessage() : "");
        } else if (answer.statusCode() != 200) {
            String text = answer.body() == null ? "" : answer.body().trim();
            problem = "status " + answer.statusCode() + (text.isEmpty() ? "" : " " + text);
            if (problem.length() > 300) {
                problem = problem.substring(0, 300);
            }
        }
        if (problem == null) {
            if (problems.remove(target) != null) {
                log.info("srun: " + target + " takes the announcements again (" + what + ")");
            }
            return;
        }
        if (!problem.equals(problems.put(target, problem))) {
            log.warn("srun: " + target + " did not take the announcement that the runner is " + what + ": "
                    + problem);
        }
    }
}
