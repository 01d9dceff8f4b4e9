-- wrk script: FORM logins. A login is two requests: GET of the protected page without a
-- cookie (the server answers its login page and sets a session cookie), then POST of the
-- login form with that cookie (answered with a redirect). A thread's connections share
-- one Lua state, so the cookies of the login pages wait in a queue: a connection posts
-- the oldest when one waits, each cookie once, else asks for the page again. done()
-- prints the answers counted: redirects (logins), login pages, and any other answer.
local page = os.getenv("BENCH_LOGIN_PAGE") or "/admin/hello"
local action = os.getenv("BENCH_LOGIN_ACTION") or "/x_security_check"
local user_field = os.getenv("BENCH_LOGIN_USER_FIELD") or "x_username"
local password_field = os.getenv("BENCH_LOGIN_PASSWORD_FIELD") or "x_password"
local user = os.getenv("BENCH_LOGIN_USER") or "admin"
local password = os.getenv("BENCH_LOGIN_PASSWORD") or ""
local cookie_name = os.getenv("BENCH_LOGIN_COOKIE") or "xsessionid"
-- The value after the cookie's name, its punctuation taken literally
local cookie_value = cookie_name:gsub("%p", "%%%0") .. "=([^;%s]+)"
local threads = {}

local function encode(s)
  return (s:gsub("[^%w%-%._~]", function(c) return string.format("%%%02X", c:byte()) end))
end

setup = function(thread)
  table.insert(threads, thread)
end

init = function(args)
  queue, first, last = {}, 1, 0
  logins, pages, other = 0, 0, 0
  get = wrk.format("GET", page)
  form = user_field .. "=" .. encode(user) .. "&" .. password_field .. "=" .. encode(password)
end

request = function()
  if first <= last then
    local id = queue[first]
    queue[first] = nil
    first = first + 1
    return wrk.format("POST", action, {
      ["Cookie"] = cookie_name .. "=" .. id,
      ["Content-Type"] = "application/x-www-form-urlencoded"}, form)
  end
  return get
end

response = function(status, headers, body)
  if status >= 300 and status < 400 then
    logins = logins + 1
    return
  end
  if status == 200 then
    for name, value in pairs(headers) do
      local id = name:lower() == "set-cookie" and value:match(cookie_value)
      if id then
        last = last + 1
        queue[last] = id
        pages = pages + 1
        return
      end
    end
  end
  other = other + 1
end

done = function(summary, latency, requests)
  local l, p, o = 0, 0, 0
  for _, thread in ipairs(threads) do
    l = l + thread:get("logins")
    p = p + thread:get("pages")
    o = o + thread:get("other")
  end
  io.write(string.format("logins: %d redirects, %d login pages, %d other answers in %d us\n",
                         l, p, o, summary.duration))
end
