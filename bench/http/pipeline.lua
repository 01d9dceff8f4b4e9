-- wrk script: sends requests for the URL's path in batches of BENCH_PIPELINE (16) in one
-- write; wrk counts every answer of a batch
local depth = tonumber(os.getenv("BENCH_PIPELINE") or "16")

init = function(args)
  local requests = {}
  for i = 1, depth do
    requests[i] = wrk.format(nil, nil, {Cookie = os.getenv("BENCH_COOKIE")})
  end
  batch = table.concat(requests)
end

request = function()
  return batch
end
