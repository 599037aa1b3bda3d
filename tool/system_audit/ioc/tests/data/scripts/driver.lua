-- Runs a hunt script fixture outside the sandbox: the Events and Event objects
-- are plain tables holding the values the C++ test gives its terms, and the
-- answer of main(events, nil) is printed as "true" or "false".
local function event(name, values)
  return {
    name = function(self) return name end,
    exists = function(self, path) return values[path] ~= nil end,
    attribute = function(self, path) return values[path] end,
  }
end
local list = {
  event("TestItem", {
    ["TestItem/Pid"] = "42",
    ["TestItem/Upid"] = "-9223372036854775803",
    ["TestItem/Path"] = "C:\\Windows\\notepad.exe",
    ["TestItem/Groups"] = "",
  }),
  event("SystemInfoItem/networkArray/networkInfo/ipArray/ipInfo", {
    ["SystemInfoItem/networkArray/networkInfo/ipArray/ipInfo/ipAddress"] = "10.0.0.2",
    ["SystemInfoItem/networkArray/networkInfo/ipArray/ipInfo/subnetMask"] = "255.255.255.0",
  }),
}
local events = {
  size = function(self) return #list end,
  event = function(self, i) return list[i + 1] end,
}
print = function(...) end
dofile(arg[1])
io.write(main(events, nil) and "true" or "false")
