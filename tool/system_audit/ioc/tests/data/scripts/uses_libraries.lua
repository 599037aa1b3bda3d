local words = {}
for w in string.gmatch("alpha beta gamma", "%a+") do table.insert(words, w) end
table.sort(words, function(a, b) return a > b end)
local co = coroutine.wrap(function() coroutine.yield(math.max(3, 7)) end)
function main(events)
  return table.concat(words, ",") == "gamma,beta,alpha" and co() == 7
     and utf8.len("\u{e4}x") == 2 and events:size() == 2 and 0
end
