-- New notes by a logged-in editor; counts the answered inserts, which must all be stored afterwards.
wrk.method = "POST"
wrk.path = "/api/notes"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("TOKEN")
wrk.body = '{"title": "load", "body": "written under load"}'

local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) ok = 0 end
function response(status, headers, body) if status == 200 then ok = ok + 1 end end
function done(summary, latency, requests)
  local total = 0
  for _, t in ipairs(threads) do total = total + t:get("ok") end
  io.write(string.format("answered_2xx %d\n", total))
end
