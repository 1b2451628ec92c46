-- Sends 16 GET /health requests in each write; wrk waits for the 16 replies
-- before it writes again.
local depth = 16

init = function(args)
    local r = {}
    for i = 1, depth do
        r[i] = wrk.format(nil, "/health")
    end
    req = table.concat(r)
end

request = function()
    return req
end
