package org.tessil.srun;

import java.net.InetAddress;
import java.net.URI;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.regex.Pattern;

import org.apache.coyote.AbstractProtocol;
import org.apache.coyote.Processor;
import org.apache.coyote.UpgradeProtocol;
import org.apache.coyote.UpgradeToken;
import org.apache.coyote.http11.upgrade.InternalHttpUpgradeHandler;
import org.apache.coyote.http11.upgrade.UpgradeProcessorExternal;
import org.apache.coyote.http11.upgrade.UpgradeProcessorInternal;
import org.apache.tomcat.util.net.AbstractEndpoint;
import org.apache.tomcat.util.net.SSLHostConfig;
import org.apache.tomcat.util.net.SocketWrapperBase;

/**
 * The srun protocol over any of Tomcat's endpoints: its settings, and the
 * processor for each connection. It takes the endpoint's threads, limits,
 * time-outs and graceful stop; it listens on the loopback address unless
 * told otherwise, since whoever reaches it can claim any client address and,
 * with tomcatAuthentication off, any user.
 *
 * @param <S> the endpoint's socket type
 */
public abstract class AbstractSrunProtocol<S> extends AbstractProtocol<S> {

    private boolean tomcatAuthentication = true;
    private int maxPacketSize = 65536;
    private int maxHeadSize = 65536;
    private long maxSwallowSize = 2 * 1024 * 1024;
    private int addedLoad;
    private final Load load = new Load();
    private String allowedEnvironmentPattern = Environment.DEFAULT_PATTERN;
    private Pattern allowedEnvironment = Environment.compile(allowedEnvironmentPattern);
    /** Why the configured pattern can't be used: start fails with it, rather than run with another. */
    private IllegalArgumentException patternError;
    private String secret;
    private boolean secretRequired = true;
    private LinkSecret linkSecret;
    private int runnerIndex = -1;
    private Integer runnerIndexValue;
    private String announceTo;
    private String announceHost;
    private int announceInterval = 10;
    private int drainTimeout = 30;
    private Announcer announcer;
    private final AtomicInteger inFlight = new AtomicInteger();
    private volatile long lastRequestNanos = System.nanoTime();

    /** A drained runner is gone once no request came this long. */
    private static final long QUIET_NANOS = TimeUnit.SECONDS.toNanos(1);
    /** What the web servers chose before they took in its going still comes for this long at most. */
    private static final long LATE_NANOS = TimeUnit.SECONDS.toNanos(2);

    protected AbstractSrunProtocol(AbstractEndpoint<S,?> endpoint) {
        super(endpoint);
        setConnectionTimeout(60000);
        getEndpoint().setUseSendfile(false);
        getEndpoint().setAddress(InetAddress.getLoopbackAddress());
    }

    /** True (the default): the web server's remote user is ignored, Tomcat authenticates. */
    public boolean getTomcatAuthentication() {
        return tomcatAuthentication;
    }

    public void setTomcatAuthentication(boolean tomcatAuthentication) {
        this.tomcatAuthentication = tomcatAuthentication;
    }

    /** The largest payload of one packet from the web server. */
    public int getMaxPacketSize() {
        return maxPacketSize;
    }

    public void setMaxPacketSize(int maxPacketSize) {
        this.maxPacketSize = Math.max(8192, Math.min(maxPacketSize, 0xFFFFFF));
    }

    /** The most bytes of a request before its body: path, query, headers, environment. */
    public int getMaxHeadSize() {
        return maxHeadSize;
    }

    public void setMaxHeadSize(int maxHeadSize) {
        this.maxHeadSize = Math.max(8192, maxHeadSize);
    }

    /** The most request body bytes read and dropped to keep a connection the application left unread. */
    public long getMaxSwallowSize() {
        return maxSwallowSize;
    }

    public void setMaxSwallowSize(long maxSwallowSize) {
        this.maxSwallowSize = Math.max(0, maxSwallowSize);
    }

    /**
     * Per mille added to the load this connector reports with each answer:
     * 1000 reports it full, so that the web server sends it no request
     * without a session.
     */
    public int getAddedLoad() {
        return addedLoad;
    }

    public void setAddedLoad(int addedLoad) {
        this.addedLoad = Math.max(0, Math.min(1000, addedLoad));
    }

    /** The load to report with an answer that the application added its part to. */
    int reportedLoad(int application) {
        return Load.total(load.threads(getExecutor()), addedLoad, application);
    }

    /**
     * Which of the web server's environment variables become request
     * attributes: a regular expression the whole name must match. Names the
     * Servlet API or a container keep for themselves never do.
     */
    public String getAllowedEnvironmentPattern() {
        return allowedEnvironmentPattern;
    }

    public void setAllowedEnvironmentPattern(String allowedEnvironmentPattern) {
        this.allowedEnvironmentPattern = allowedEnvironmentPattern;
        try {
            allowedEnvironment = Environment.compile(allowedEnvironmentPattern);
            patternError = null;
        } catch (IllegalArgumentException e) {
            patternError = e;
        }
    }

    Pattern getAllowedEnvironmentPatternInternal() {
        return allowedEnvironment;
    }

    /**
     * The secret every connection must prove in its first packet before
     * anything of it is served: the one the web server's runner setting
     * gives. Never logged.
     */
    public void setSecret(String secret) {
        this.secret = secret;
    }

    protected String getSecret() {
        return secret;
    }

    /** True (the default): the connector does not start without a secret. */
    public boolean getSecretRequired() {
        return secretRequired;
    }

    public void setSecretRequired(boolean secretRequired) {
        this.secretRequired = secretRequired;
    }

    /** The secret connections must prove, or null when none is set. */
    LinkSecret getLinkSecret() {
        return linkSecret;
    }

    /**
     * This Tomcat's own runner index (0 to 262143), which every web server
     * maps to it: new sessions name it whatever index the web server sent.
     * -1 (the default): the web server's.
     */
    public int getRunnerIndex() {
        return runnerIndex;
    }

    public void setRunnerIndex(int runnerIndex) {
        if (runnerIndex < -1 || runnerIndex >= RunnerIndex.LIMIT) {
            throw new IllegalArgumentException(
                    "runnerIndex " + runnerIndex + " is not in 0.." + (RunnerIndex.LIMIT - 1));
        }
        this.runnerIndex = runnerIndex;
        this.runnerIndexValue = runnerIndex >= 0 ? Integer.valueOf(runnerIndex) : null;
    }

    /** The configured index as the request attribute holds it, or null. */
    Integer runnerIndexValue() {
        return runnerIndexValue;
    }

    /**
     * The web servers this connector announces its Tomcat to: their status
     * URIs (http://10.0.0.1/tessil-status), separated by commas or blanks.
     * Needs runnerIndex and the secret, which signs each announcement.
     */
    public String getAnnounceTo() {
        return announceTo;
    }

    public void setAnnounceTo(String announceTo) {
        this.announceTo = announceTo;
    }

    /** The IPv4 address the web servers reach this connector at; unset: the one they see it come from. */
    public String getAnnounceHost() {
        return announceHost;
    }

    public void setAnnounceHost(String announceHost) {
        this.announceHost = announceHost;
    }

    /** Seconds between two announcements of an unchanged state: the heartbeat (10). */
    public int getAnnounceInterval() {
        return announceInterval;
    }

    public void setAnnounceInterval(int announceInterval) {
        this.announceInterval = Math.max(1, announceInterval);
    }

    /** Seconds the stop waits, draining, for its sessions' requests to stop (30). */
    public int getDrainTimeout() {
        return drainTimeout;
    }

    public void setDrainTimeout(int drainTimeout) {
        this.drainTimeout = Math.max(0, drainTimeout);
    }

    /**
     * A request began: what the drain waits for, counted only where a drain comes (announceTo).
     * True when counted: its end must then be counted too.
     */
    boolean requestBegan() {
        if (announcer == null) {
            return false;
        }
        inFlight.incrementAndGet();
        return true;
    }

    void requestEnded() {
        inFlight.decrementAndGet();
        lastRequestNanos = System.nanoTime();
    }

    /** TLS on the connector's own port, configured by its SSLHostConfig as on Tomcat's HTTP connector. */
    public boolean isSSLEnabled() {
        return getEndpoint().isSSLEnabled();
    }

    public void setSSLEnabled(boolean enabled) {
        getEndpoint().setSSLEnabled(enabled);
    }

    @Override
    public void init() throws Exception {
        if (patternError != null) {
            throw patternError;
        }
        boolean hasSecret = secret != null && !secret.isEmpty();
        if (secretRequired && !hasSecret) {
            // Whoever reaches the port would be the web server, for Tomcat.
            throw new IllegalArgumentException("srun: the connector on port " + getPort()
                    + " has no secret and secretRequired is true: set secret to the runner's secret in the web"
                    + " server's configuration (or secretRequired=\"false\" on a port only the web servers reach)");
        }
        if (hasSecret && secret.startsWith("${") && secret.endsWith("}")) {
            // A property server.xml names but nobody defined: every web
            // server would be refused, or anyone who guessed the name let in.
            throw new IllegalArgumentException("srun: the connector on port " + getPort() + " has the secret "
                    + secret + ", a property that is not defined: define it (conf/catalina.properties)");
        }
        linkSecret = hasSecret ? new LinkSecret(secret) : null;
        List<URI> targets = announceTo == null || announceTo.isBlank() ? null : Announcer.targets(announceTo);
        if (targets != null && (runnerIndex < 0 || !hasSecret)) {
            // An announcement names the index, and the secret proves it.
            throw new IllegalArgumentException("srun: the connector on port " + getPort()
                    + " announces itself (announceTo) without " + (runnerIndex < 0 ? "a runnerIndex" : "a secret")
                    + ": set it");
        }
        if (targets != null && announceHost != null && !announceHost.isEmpty()
                && !announceHost.matches("(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)(\\.(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)){3}")) {
            throw new IllegalArgumentException("srun: announceHost " + announceHost
                    + " is no IPv4 address: give the address the web servers reach this connector at");
        }
        super.init();
        if (targets != null) {
            announcer = new Announcer(targets, announceHost, getEndpoint().getLocalPort() > 0
                    ? getEndpoint().getLocalPort() : getPortWithOffset(), runnerIndex, secret, () -> reportedLoad(0), getLog());
            announcer.begin("starting", TimeUnit.SECONDS.toMillis(announceInterval));
        }
    }

    @Override
    public void start() throws Exception {
        super.start();
        if (announcer != null) {
            announcer.begin("enabled", TimeUnit.SECONDS.toMillis(announceInterval));
        }
    }

    /**
     * Before Tomcat stops taking requests: the web servers hear that the
     * runner drains, and then, once its sessions' requests stopped (or the
     * drain time-out passed), that it is gone, so that none is refused.
     */
    @Override
    public void pause() throws Exception {
        if (announcer != null && "enabled".equals(announcer.state())) {
            drain();
        }
        super.pause();
    }

    @Override
    public void resume() throws Exception {
        super.resume();
        if (announcer != null) {
            announcer.begin("enabled", TimeUnit.SECONDS.toMillis(announceInterval));
        }
    }

    @Override
    public void stop() throws Exception {
        if (announcer != null && !"gone".equals(announcer.state())) {
            announcer.say("gone");
        }
        super.stop();
    }

    @Override
    public void destroy() throws Exception {
        if (announcer != null) {
            announcer.close();
        }
        super.destroy();
    }

    private void drain() {
        long began = System.nanoTime();
        announcer.say("draining");
        long deadline = began + TimeUnit.SECONDS.toNanos(drainTimeout);
        boolean quiet = waitQuiet(deadline, QUIET_NANOS);
        announcer.say("gone");
        waitQuiet(System.nanoTime() + LATE_NANOS, QUIET_NANOS / 4);
        getLog().info("srun: the runner on port " + getLocalPort() + " drained in "
                + TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - began) + " ms"
                + (quiet ? "" : ", its sessions' requests cut off by drainTimeout " + drainTimeout + " s"));
    }

    /** Until no request is in flight and none came for quiet, or deadline: true when quiet. */
    private boolean waitQuiet(long deadline, long quiet) {
        for (;;) {
            if (inFlight.get() <= 0 && System.nanoTime() - lastRequestNanos >= quiet) {
                return true;
            }
            if (System.nanoTime() >= deadline) {
                return false;
            }
            try {
                Thread.sleep(20);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                return false;
            }
        }
    }

    @Override
    protected String getProtocolName() {
        return "Srun";
    }

    @Override
    protected AbstractEndpoint<S,?> getEndpoint() {
        return super.getEndpoint();
    }

    @Override
    protected UpgradeProtocol getNegotiatedProtocol(String name) {
        return null;
    }

    @Override
    protected UpgradeProtocol getUpgradeProtocol(String name) {
        return null;
    }

    @Override
    protected Processor createProcessor() {
        return new SrunProcessor(this, getAdapter());
    }

    /**
     * After the 'U' the connection is the upgraded protocol's alone, as an
     * HTTP/1.1 connection is after its 101: Tomcat's own processors carry it.
     */
    @Override
    protected Processor createUpgradeProcessor(SocketWrapperBase<?> socket, UpgradeToken upgradeToken) {
        if (upgradeToken.getHttpUpgradeHandler() instanceof InternalHttpUpgradeHandler) {
            return new UpgradeProcessorInternal(socket, upgradeToken, null);
        }
        return new UpgradeProcessorExternal(socket, upgradeToken, null);
    }

    // The port's own TLS is the endpoint's, as on Tomcat's HTTP connector.

    @Override
    public void addSslHostConfig(SSLHostConfig sslHostConfig) {
        getEndpoint().addSslHostConfig(sslHostConfig);
    }

    @Override
    public void addSslHostConfig(SSLHostConfig sslHostConfig, boolean replace) {
        getEndpoint().addSslHostConfig(sslHostConfig, replace);
    }

    @Override
    public SSLHostConfig[] findSslHostConfigs() {
        return getEndpoint().findSslHostConfigs();
    }

    public void reloadSslHostConfigs() {
        getEndpoint().reloadSslHostConfigs();
    }

    public void reloadSslHostConfig(String hostName) {
        getEndpoint().reloadSslHostConfig(hostName);
    }

    @Override
    public void addUpgradeProtocol(UpgradeProtocol upgradeProtocol) {
        getLog().warn("srun: no protocol upgrade; " + upgradeProtocol.getClass().getName() + " ignored");
    }

    @Override
    public UpgradeProtocol[] findUpgradeProtocols() {
        return new UpgradeProtocol[0];
    }
}
