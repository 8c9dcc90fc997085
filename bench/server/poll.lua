-- wrk script: POST chatmsg2 for one reply id with a fixed len.
wrk.method = "POST"
wrk.body = ""
wrk.headers["Origin"] = "tovak://app"
wrk.headers["Content-Length"] = "0"
