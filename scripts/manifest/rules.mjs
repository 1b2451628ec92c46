// The health server's own rules for its Deployment, beyond the schema: the
// grace period covers the 5 s drain, both probes ask GET /health on the
// server's port, the container runs as a non-root user on a read-only root
// with nothing to gain, and its resources are bounded.

const port = 8080;
const minGraceSeconds = 6;
const mebibyte = 1024 * 1024;

// bytesOf reads a memory quantity such as "16Mi"; NaN when it cannot.
function bytesOf(quantity) {
    const m = /^(\d+)(Ki|Mi|Gi|k|M|G)?$/.exec(String(quantity));
    const unit = { Ki: 1024, Mi: mebibyte, Gi: 1024 * mebibyte, k: 1e3, M: 1e6, G: 1e9 };
    return m ? Number(m[1]) * (unit[m[2]] ?? 1) : NaN;
}

function podRules(pod, want) {
    const grace = pod.terminationGracePeriodSeconds ?? 30;
    want(grace >= minGraceSeconds, `terminationGracePeriodSeconds of ${minGraceSeconds} or more (5 s drain), not ${grace}`);
    want(pod.containers?.length === 1, "exactly one container");
}

function securityRules(pod, c, want) {
    const podSec = pod.securityContext ?? {};
    const sec = c.securityContext ?? {};
    const runAs = (key) => sec[key] ?? podSec[key];
    want(runAs("runAsNonRoot") === true, "runAsNonRoot: true");
    want(runAs("runAsUser") !== 0, "a runAsUser other than 0");
    want(sec.readOnlyRootFilesystem === true, "readOnlyRootFilesystem: true");
    want(sec.allowPrivilegeEscalation === false, "allowPrivilegeEscalation: false");
    want(sec.privileged !== true, "privileged unset or false");
    want((sec.capabilities?.drop ?? []).includes("ALL"), "capabilities.drop: [ALL]");
    want(!(sec.capabilities?.add ?? []).length, "no capabilities added");
}

function portRules(c, want) {
    const env = Object.fromEntries((c.env ?? []).map((e) => [e.name, e.value]));
    want((env.PORT ?? String(port)) === String(port), `PORT ${port}`);
    want((c.ports ?? []).some((p) => p.containerPort === port), `containerPort ${port}`);
    const named = new Set((c.ports ?? []).filter((p) => p.containerPort === port).map((p) => p.name));
    for (const name of ["livenessProbe", "readinessProbe"]) {
        const probe = c[name] ?? {};
        const get = probe.httpGet ?? {};
        want(get.path === "/health", `${name}: httpGet path /health`);
        want(get.port === port || named.has(get.port), `${name}: httpGet on port ${port}`);
        const timeout = probe.timeoutSeconds ?? 1;
        want(timeout < (probe.periodSeconds ?? 10), `${name}: timeoutSeconds shorter than periodSeconds`);
    }
}

function resourceRules(c, want) {
    const req = c.resources?.requests ?? {};
    const lim = c.resources?.limits ?? {};
    want("cpu" in req && "cpu" in lim, "a cpu request and limit");
    want("memory" in req && "memory" in lim, "a memory request and limit");
    const [r, l] = [bytesOf(req.memory), bytesOf(lim.memory)];
    want(2 * mebibyte <= r && r <= l && l <= 64 * mebibyte, "memory: 2Mi <= request <= limit <= 64Mi");
}

// deploymentFaults returns what the Deployment d wants, one text each; none
// when it keeps every rule. d has passed the schema check.
export function deploymentFaults(d) {
    const faults = [];
    const want = (ok, what) => ok || faults.push(`wanted ${what}`);
    const template = d.spec?.template ?? {};
    const labels = template.metadata?.labels ?? {};
    const selector = d.spec?.selector?.matchLabels ?? {};
    want(Object.entries(selector).every(([k, v]) => labels[k] === v), "the selector to match the pod's labels");
    const pod = template.spec ?? {};
    podRules(pod, want);
    const c = pod.containers?.[0] ?? {};
    securityRules(pod, c, want);
    portRules(c, want);
    resourceRules(c, want);
    return faults;
}
