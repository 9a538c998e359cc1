-- POST of the order route with a body that fails validation (answered 422 with two field errors).
wrk.method = "POST"
wrk.body = '{"item": "", "quantity": 0}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Request-Id"] = "bench"
