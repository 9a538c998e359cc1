-- POST /api/roles as the administrator (TOKEN), each request a new binding: users "<GRANTEES>_<thread>_<n>"
-- (which the caller stored beforehand) take the roles viewer, editor and admin in turn.
local roles = {"viewer", "editor", "admin"}
local n = 0
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("id", threads - 1)
end
function request()
  local user = math.floor(n / 3)
  local role = roles[n % 3 + 1]
  n = n + 1
  local body = string.format('{"username": "%s_%d_%d", "role": "%s"}', os.getenv("GRANTEES"), id, user, role)
  return wrk.format("POST", "/api/roles", {["Content-Type"] = "application/json",
                                           ["Authorization"] = "Bearer " .. os.getenv("TOKEN")}, body)
end
