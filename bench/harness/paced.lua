-- A steady load: each connection waits DELAY_MS between its requests, about
-- connections * 1000 / DELAY_MS requests per second in all.
local pause = tonumber(os.getenv("DELAY_MS") or "10")
function delay()
  return pause
end
