local blocked = { ["10.0.0.2"] = true }
function main(events)
  local ip = events:event(1)
  local address = ip:attribute("SystemInfoItem/networkArray/networkInfo/ipArray/ipInfo/ipAddress")
  if blocked[address] then return nil end
  return true
end
