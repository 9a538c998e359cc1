from datetime import datetime
from decimal import Decimal
from typing import Optional

from taloran_core import SQLModel, BaseResponse, Field
from ...meta_config import MetaConfig


class OrderTotal(SQLModel, table=True):
    """订单合计"""

    __tablename__ = "v_order_total"
    __table_args__ = {"schema": MetaConfig.SchemaTable, "comment": "订单合计"}

    code: str = Field(max_length=32, description="订单号")
    customer_name: Optional[str] = Field(default=None, nullable=True, max_length=64, description="客户")
    total: Optional[Decimal] = Field(default=None, nullable=True, description="合计")
    last_time: Optional[datetime] = Field(default=None, nullable=True, description="最后下单")


class OrderTotalResponse(BaseResponse):
    code: str = Field(description="订单号")
    customer_name: Optional[str] = Field(description="客户", default=None)
    total: Optional[Decimal] = Field(description="合计", default=None)
    last_time: Optional[datetime] = Field(description="最后下单", default=None)
