-- Integer values arrive as decimal texts; the unsigned 64-bit one through the
-- signed reading.
function main(events)
  local e = events:event(0)
  return tonumber(e:attribute("TestItem/Pid")) == 42
     and e:attribute("TestItem/Upid") == "-9223372036854775803"
     and e:attribute("TestItem/Groups") == ""
     and e:attribute("TestItem/Missing") == nil
     and e:exists("TestItem/Path")
end
