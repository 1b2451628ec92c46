-- A new connection for every probe, carrying an orchestrator's request as its
-- client writes it: PROBE=kubelet (the default) sends a kubelet's httpGet
-- probe, PROBE=http10 a load balancer's HTTP/1.0 check with no Host. Each
-- asks the server to close, so wrk connects anew after every reply.
local kind = os.getenv("PROBE") or "kubelet"

init = function(args)
    if kind == "http10" then
        req = "GET /health HTTP/1.0\r\n\r\n"
    elseif kind == "kubelet" then
        req = "GET /health HTTP/1.1\r\nHost: " .. wrk.host .. ":" .. wrk.port ..
            "\r\nUser-Agent: kube-probe/1.30\r\nConnection: close\r\nAccept: */*\r\n\r\n"
    else
        error("PROBE must be kubelet or http10, not " .. kind)
    end
end

request = function()
    return req
end
