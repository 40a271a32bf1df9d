-- The host's search script, run as EVAL <script> 0 0 <cursor> <pattern> ("room*" or "scene*"):
-- no keys; the arguments are 0, the scan cursor and the key pattern.
-- One SCAN step from the cursor: returns { next cursor, JSON array text of the values found }.
-- Only string values that hold valid JSON are returned; anything else is skipped so that one bad
-- value never spoils the array. A next cursor of "0" ends the scan.
local cursor = ARGV[2] or "0"
local pattern = ARGV[3] or "*"
local step = redis.call("SCAN", cursor, "MATCH", pattern, "COUNT", 100)
local values = {}
for _, key in ipairs(step[2]) do
  if redis.call("TYPE", key)["ok"] == "string" then
    local value = redis.call("GET", key)
    if value and pcall(cjson.decode, value) then
      values[#values + 1] = value
    end
  end
end
return { step[1], "[" .. table.concat(values, ",") .. "]" }
