-- POST of the order route: a JSON body and a header read by one of its three dependencies.
wrk.method = "POST"
wrk.body = '{"item": "pen", "quantity": 2}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Request-Id"] = "bench"
