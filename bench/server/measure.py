"""Token latency and soak of TovakServer; prints figures as text.
usage: measure.py latency <port> <mk> <salt> <provider_url>
       measure.py soak <port> <mk> <salt> <provider_url> <seconds> <server_pid>"""
import statistics
import sys
import threading
import time

from page_client import Page


def rss_kb(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def configure(page: Page, url: str):
    page.apis({"baseurl": url, "apikey": "", "textmodel": "bench", "imginfomodel": "",
               "textthink": "1", "imginfothink": "1", "voicemodel": "", "voicetype": "",
               "imagemodel": ""})


def latency(port, mk, salt, url):
    page = Page(port, mk, salt)
    configure(page, url)
    latencies = []
    for n in range(5):
        mid = page.salted(f"latency-{n}-{time.time()}")
        # The plain chat: its replies reach the page token by token.
        assert page.chat(mid, "bench", kind="0") == "ok"
        from page_client import follow
        follow(page, mid, latencies)
    latencies.sort()
    p95 = latencies[int(len(latencies) * 0.95) - 1]
    print(f"token→chatmsg2 latency over {len(latencies)} tokens: median {statistics.median(latencies):.2f} ms, "
          f"p95 {p95:.2f} ms, max {latencies[-1]:.2f} ms")


def soak(port, mk, salt, url, seconds, pid):
    from page_client import follow
    configure(Page(port, mk, salt), url)
    start_rss = rss_kb(pid)
    deadline = time.monotonic() + seconds
    counts = [0] * 8
    errors = []

    def worker(i):
        page = Page(port, mk, salt)
        n = 0
        while time.monotonic() < deadline:
            mid = page.salted(f"soak-{i}-{n}-{time.time()}")
            if page.chat(mid, "soak") != "ok":
                errors.append("chat refused")
                return
            text = follow(page, mid, page_waits=True)
            if "<t:" not in text:
                errors.append(text[:80])
            counts[i] += 1
            n += 1

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    peak = start_rss
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):
        peak = max(peak, rss_kb(pid))
        time.sleep(1)
    end_rss = rss_kb(pid)
    print(f"soak {seconds} s, 8 concurrent streaming replies, {sum(counts)} replies finished, "
          f"{len(errors)} errors: RSS {start_rss / 1024:.1f} MB before, peak {peak / 1024:.1f} MB, "
          f"{end_rss / 1024:.1f} MB after")


if __name__ == "__main__":
    mode = sys.argv[1]
    port, mk, salt, url = int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
    if mode == "latency":
        latency(port, mk, salt, url)
    else:
        soak(port, mk, salt, url, int(sys.argv[6]), int(sys.argv[7]))
