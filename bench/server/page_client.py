"""Speaks to TovakServer the way the page does (envelope, mid, polling), for the benchmark."""
import hashlib
import http.client
import os
import re
import time

END = "**end++**end++"


def decode(body: bytes) -> str:
    if len(body) <= 64:
        return body.decode("utf-8", "replace")
    key = body[:64]
    return bytes(b ^ key[i % 64] for i, b in enumerate(body[64:])).decode("utf-8", "replace")


def encode(text: str) -> bytes:
    key = os.urandom(64)
    data = text.encode()
    return key + bytes(b ^ key[i % 64] for i, b in enumerate(data))


class Page:
    def __init__(self, port: int, mk: str, salt: str):
        self.port, self.mk, self.salt = port, mk, salt
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)

    def salted(self, text: str) -> str:
        return hashlib.sha256((text + self.salt).encode()).hexdigest()

    def fixed_id(self) -> str:
        return self.salted("0") + "0"

    def request(self, method: str, target: str, body: bytes = b"") -> bytes:
        self.conn.request(method, target, body=body, headers={"Origin": "tovak://app"})
        response = self.conn.getresponse()
        body = response.read()
        if response.status != 200:
            raise RuntimeError(f"{target.split('?')[0]} answered {response.status}: {decode(body)}")
        return body

    def apis(self, form: dict) -> str:
        import json
        return decode(self.request("POST", f"/v0/chat/apis?id={self.fixed_id()}&mk={self.mk}",
                                   encode(json.dumps(form))))

    def chat(self, mid: str, text: str, kind: str = "4") -> str:
        """Starts a reply of chat kind `kind`: "4" (Ai-Agent) answers after each model step, "0"
        (plain chat) relays the model's text as it arrives."""
        target = f"/v0/chat/chatmsg?id=0&dt=0&hc=0&x=false&st={kind}&mk={self.mk}&mid={mid}"
        return decode(self.request("POST", target, encode(text)))

    def poll(self, mid: str, length: int) -> str:
        return decode(self.request("POST", f"/v0/chat/chatmsg2?mid={mid}&len={length}&mk={self.mk}"))


STAMP = re.compile(r"<t:(\d+)>")


def follow(page: Page, mid: str, latencies=None, page_waits=False) -> str:
    """Polls until the end marker. With `latencies`, records for every newly seen token the
    time from the provider sending it to this poll's answer (keeps a poll outstanding)."""
    length, seen = 0, 0
    while True:
        text = page.poll(mid, length)
        now = time.monotonic_ns()
        if text.endswith(END):
            return text[: -len(END)]
        if not text:
            continue
        stamps = STAMP.findall(text)
        if latencies is not None:
            for stamp in stamps[seen:]:
                latencies.append((now - int(stamp)) / 1e6)
        seen = len(stamps)
        length = len(text.encode())
        if page_waits:
            time.sleep(0.2)
