-- wrk script: POST chatmsg2 for one reply id with a fixed len.
-- With POLL_GAP_MS set, each connection waits a random gap of that mean before its next poll
-- (exponentially distributed, as independent pages would poll): the load is then offered at a
-- rate rather than as fast as the server answers. Fixed gaps would send every connection's poll
-- in the same millisecond.
wrk.method = "POST"
wrk.body = ""
wrk.headers["Origin"] = "tovak://app"
wrk.headers["Content-Length"] = "0"

local mean_gap = tonumber(os.getenv("POLL_GAP_MS") or "0")

function setup(thread)
  thread:set("seed", math.random(1, 2 ^ 30))
end

function init()
  math.randomseed(seed or os.time())
end

if mean_gap > 0 then
  function delay()
    return math.floor(-mean_gap * math.log(1 - math.random()) + 0.5)
  end
end
