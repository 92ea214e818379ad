package org.tessil.srun;

import org.apache.juli.logging.Log;
import org.apache.juli.logging.LogFactory;
import org.apache.tomcat.util.net.NioChannel;
import org.apache.tomcat.util.net.NioEndpoint;

/**
 * The srun connector on Tomcat's NIO endpoint, the one server.xml names:
 * {@code <Connector protocol="org.tessil.srun.SrunProtocol" port="6802"/>}.
 */
public class SrunProtocol extends AbstractSrunProtocol<NioChannel> {

    private static final Log log = LogFactory.getLog(SrunProtocol.class);

    public SrunProtocol() {
        super(new NioEndpoint());
    }

    @Override
    protected Log getLog() {
        return log;
    }

    @Override
    protected String getNamePrefix() {
        return "srun-nio";
    }
}
