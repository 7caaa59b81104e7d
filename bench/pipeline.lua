-- Keeps 16 requests in flight on every connection: wrk writes the 16 GETs as one batch,
-- counts each response as a request, and writes the next batch once all 16 are answered.
local depth = 16

init = function(args)
  local batch = {}
  for i = 1, depth do
    batch[i] = wrk.format("GET", "/")
  end
  pipelined = table.concat(batch)
end

request = function()
  return pipelined
end
