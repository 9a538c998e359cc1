-- POST of the registration route with a body that fails validation (answered 422, nothing stored).
wrk.method = "POST"
wrk.body = '{"username": 5}'
wrk.headers["Content-Type"] = "application/json"
