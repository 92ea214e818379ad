package org.tessil.srun;

import org.apache.catalina.LifecycleState;
import org.apache.catalina.util.StandardSessionIdGenerator;
import org.apache.juli.logging.Log;
import org.apache.juli.logging.LogFactory;

/**
 * Session ids that start with the runner's index, so the web server sends
 * every later request of the session to the Tomcat that made it. The index is
 * the one the web server gave the request that creates the session, handed
 * over by the connector on the request's thread and by SrunSessionValve on
 * any other; outside such a request (another connector, a background task)
 * the configured runnerIndex, and without one a plain id.
 */
public class SrunSessionIdGenerator extends StandardSessionIdGenerator {

    private static final Log log = LogFactory.getLog(SrunSessionIdGenerator.class);
    private static volatile boolean warned;

    private int runnerIndex = -1;

    public int getRunnerIndex() {
        return runnerIndex;
    }

    public void setRunnerIndex(int runnerIndex) {
        if (runnerIndex >= RunnerIndex.LIMIT) {
            throw new IllegalArgumentException("runnerIndex " + runnerIndex + " is above " + (RunnerIndex.LIMIT - 1));
        }
        this.runnerIndex = runnerIndex;
    }

    @Override
    public String generateSessionId(String route) {
        String id = super.generateSessionId(route);
        int index = RunnerIndex.handedOver();
        if (index < 0) {
            index = runnerIndex;
            // Not for the id the generator makes for itself while it starts.
            if (!warned && getState() == LifecycleState.STARTED && !SrunSessionValve.anyStarted()) {
                warned = true;
                log.warn("srun: no SrunSessionValve in server.xml: a session made off its request's thread"
                        + " does not carry the runner index the web server gave the request");
            }
        }
        return index < 0 ? id : RunnerIndex.encode(index) + id;
    }
}
