-- POSTs a body of N bytes (the script's argument after "--", 1 MiB when none) on every
-- request, as application/octet-stream with its Content-Length.
init = function(args)
  local size = tonumber(args[1]) or 1048576
  wrk.method = "POST"
  wrk.body = string.rep("x", size)
  wrk.headers["Content-Type"] = "application/octet-stream"
end
