function main(events)
  for i = 0, events:size() - 1 do
    local e = events:event(i)
    if e:name() == "TestItem" then
      local path = e:attribute("TestItem/Path")
      return string.find(string.lower(path), "notepad", 1, true) ~= nil
    end
  end
  return false
end
