#!/usr/bin/env python3
"""Prepares a running demo server for the notes load run and prints the tokens it made.

    notes_setup.py PORT ADMIN_PASSWORD NOTES_PER_TENANT

Registers two editors, "bench_a" (tenant 1) and "bench_b" (moved to tenant 2 by the administrator),
gives both the role "editor", logs them in, and writes NOTES_PER_TENANT notes for each over one
keep-alive connection per user. Prints "TOKEN_A=..." and "TOKEN_B=..." lines for the shell.
"""
import http.client
import json
import sys

PASSWORD = "bench-password-1"


class Api:
    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)

    def call(self, method, path, body=None, token=None, form=None):
        headers = {}
        data = None
        if token:
            headers["Authorization"] = "Bearer " + token
        if form is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
            data = "&".join(f"{k}={v}" for k, v in form.items())
        elif body is not None:
            headers["Content-Type"] = "application/json"
            data = json.dumps(body)
        self.conn.request(method, path, body=data, headers=headers)
        reply = self.conn.getresponse()
        text = reply.read().decode()
        if reply.status >= 300:
            raise SystemExit(f"notes_setup: {method} {path} answered {reply.status}: {text}")
        return json.loads(text) if text else None

    def login(self, username, password):
        return self.call("POST", "/auth/token", form={"username": username, "password": password})["access_token"]


def main():
    port, admin_password, per_tenant = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    api = Api(port)
    admin = api.login("admin", admin_password)
    tokens = {}
    for user, tenant in (("bench_a", 1), ("bench_b", 2)):
        api.call("POST", "/auth/register", {"username": user, "name": user, "password": PASSWORD})
        api.call("PUT", f"/api/users/{user}/tenant", {"tenant_id": tenant}, token=admin)
        api.call("POST", "/api/roles", {"username": user, "role": "editor"}, token=admin)
        tokens[user] = api.login(user, PASSWORD)
    for user, token in tokens.items():
        writer = Api(port)
        for i in range(per_tenant):
            writer.call("POST", "/api/notes", {"title": f"{user} note {i}", "body": "seed"}, token=token)
    print("TOKEN_A=" + tokens["bench_a"])
    print("TOKEN_B=" + tokens["bench_b"])


if __name__ == "__main__":
    main()
