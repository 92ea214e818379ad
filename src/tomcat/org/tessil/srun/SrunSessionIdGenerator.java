package org.tessil.srun;

import org.apache.catalina.util.StandardSessionIdGenerator;

/**
 * Session ids that start with the runner's index, so the web server sends
 * every later request of the session to the Tomcat that made it. The index is
 * the one the web server gave the request that creates the session; outside
 * such a request (another connector, a background task) the configured
 * runnerIndex, and without one a plain id.
 */
public class SrunSessionIdGenerator extends StandardSessionIdGenerator {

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
        int index = RunnerIndex.current();
        if (index < 0) {
            index = runnerIndex;
        }
        return index < 0 ? id : RunnerIndex.encode(index) + id;
    }
}
