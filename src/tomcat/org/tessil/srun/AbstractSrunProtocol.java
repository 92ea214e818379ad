package org.tessil.srun;

import java.net.InetAddress;
import java.util.regex.Pattern;

import org.apache.coyote.AbstractProtocol;
import org.apache.coyote.Processor;
import org.apache.coyote.UpgradeProtocol;
import org.apache.coyote.UpgradeToken;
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
     * servlet specification or a container keep for themselves never do.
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

    @Override
    public void init() throws Exception {
        if (patternError != null) {
            throw patternError;
        }
        super.init();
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

    @Override
    protected Processor createUpgradeProcessor(SocketWrapperBase<?> socket, UpgradeToken upgradeToken) {
        throw new IllegalStateException("srun: no protocol upgrade");
    }

    // TLS ends at the web server.

    @Override
    public void addSslHostConfig(SSLHostConfig sslHostConfig) {
        getLog().warn("srun: TLS is not spoken here; SSLHostConfig " + sslHostConfig.getHostName() + " ignored");
    }

    @Override
    public void addSslHostConfig(SSLHostConfig sslHostConfig, boolean replace) {
        addSslHostConfig(sslHostConfig);
    }

    @Override
    public SSLHostConfig[] findSslHostConfigs() {
        return new SSLHostConfig[0];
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
