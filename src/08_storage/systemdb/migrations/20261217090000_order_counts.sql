-- +migrate Up
-- How many orders are unarchived and how many intents closed, kept by the
-- file itself: every insert of an order archives the oldest ones past the
-- newest N and drops the closed intents past the newest N, and with these
-- counts it knows how many that is without walking the newest N first. The
-- triggers run for every writer of the file, whichever program or statement
-- it is. Writes that delete rows without firing delete triggers (REPLACE
-- conflict resolution) would leave the counts wrong: no statement on these
-- tables uses it. A migration that rebuilds either table recreates its
-- triggers and sets the counts again.
CREATE TABLE order_counts (
    id INTEGER NOT NULL PRIMARY KEY CHECK (id = 1),
    unarchived_orders INTEGER NOT NULL,
    closed_intents INTEGER NOT NULL
);
INSERT INTO order_counts VALUES (
    1,
    (SELECT COUNT(*) FROM orders WHERE archived_at IS NULL),
    (SELECT COUNT(*) FROM order_intents WHERE closed_at IS NOT NULL)
);

CREATE TRIGGER orders_count_insert AFTER INSERT ON orders
WHEN NEW.archived_at IS NULL BEGIN
    UPDATE order_counts SET unarchived_orders = unarchived_orders + 1;
END;
CREATE TRIGGER orders_count_delete AFTER DELETE ON orders
WHEN OLD.archived_at IS NULL BEGIN
    UPDATE order_counts SET unarchived_orders = unarchived_orders - 1;
END;
CREATE TRIGGER orders_count_update AFTER UPDATE OF archived_at ON orders
WHEN (OLD.archived_at IS NULL) != (NEW.archived_at IS NULL) BEGIN
    UPDATE order_counts
    SET unarchived_orders = unarchived_orders + (NEW.archived_at IS NULL) - (OLD.archived_at IS NULL);
END;

CREATE TRIGGER order_intents_count_insert AFTER INSERT ON order_intents
WHEN NEW.closed_at IS NOT NULL BEGIN
    UPDATE order_counts SET closed_intents = closed_intents + 1;
END;
CREATE TRIGGER order_intents_count_delete AFTER DELETE ON order_intents
WHEN OLD.closed_at IS NOT NULL BEGIN
    UPDATE order_counts SET closed_intents = closed_intents - 1;
END;
CREATE TRIGGER order_intents_count_update AFTER UPDATE OF closed_at ON order_intents
WHEN (OLD.closed_at IS NULL) != (NEW.closed_at IS NULL) BEGIN
    UPDATE order_counts
    SET closed_intents = closed_intents + (NEW.closed_at IS NOT NULL) - (OLD.closed_at IS NOT NULL);
END;

-- +migrate Down
DROP TRIGGER order_intents_count_update;
DROP TRIGGER order_intents_count_delete;
DROP TRIGGER order_intents_count_insert;
DROP TRIGGER orders_count_update;
DROP TRIGGER orders_count_delete;
DROP TRIGGER orders_count_insert;
DROP TABLE order_counts;
