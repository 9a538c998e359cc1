-- The first page of a tenant's notes, as a logged-in editor reads it. TOKEN comes from the environment.
wrk.method = "GET"
wrk.path = "/api/notes?limit=20"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("TOKEN")
