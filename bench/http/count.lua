-- wrk script: each thread stops after BENCH_REQUESTS answers, so a run serves a fixed
-- number of requests (for system calls and context switches per request). wrk itself
-- runs on for its whole duration, so each thread also leaves a file named after it in
-- BENCH_DONE_DIR once done: the driver ends wrk when every thread has, and the server's
-- idle time after the last answer is not counted.
local limit = tonumber(os.getenv("BENCH_REQUESTS") or "10000")
local answered = 0
local threads = 0

setup = function(thread)
  threads = threads + 1
  thread:set("id", threads)
end

response = function(status, headers, body)
  answered = answered + 1
  if answered == limit then
    local dir = os.getenv("BENCH_DONE_DIR")
    if dir and dir ~= "" then
      local f = io.open(dir .. "/" .. tostring(id), "w")
      if f then f:close() end
    end
  end
  if answered >= limit then
    wrk.thread:stop()
  end
end
