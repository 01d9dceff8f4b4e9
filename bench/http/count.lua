-- wrk script: each thread stops after BENCH_REQUESTS answers, so a run serves a fixed
-- number of requests (for system calls and context switches per request)
local limit = tonumber(os.getenv("BENCH_REQUESTS") or "10000")
local answered = 0

response = function(status, headers, body)
  answered = answered + 1
  if answered >= limit then
    wrk.thread:stop()
  end
end
